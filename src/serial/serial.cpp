// The serial policy, the same on every operating system: block reads with
// their budgets, chunked writes with their failure count, purging, the port
// list and the device search, over the primitives of serial_platform.h.
#include "serial/serial.h"

#include <atomic>
#include <cstring>

#include "serial/serial_platform.h"
#include "utils/utils.h"

namespace ziduve {

// The handle points at one of a fixed set of records: ports are opened and
// closed without touching the heap, and no caller sees the system's handle.
struct SerialPort {
    platform::native_port native;
    bool hung_up;
};

namespace {

// The library holds one port, plus one while discovery test-opens another;
// the rest is headroom for hosts and tests that open ports directly.
constexpr int PORT_SLOTS = 32;
SerialPort port_slots[PORT_SLOTS] = {};
// Taken atomically: a host that opens ports from two threads at once gets
// two records, never one record twice.
std::atomic<bool> port_slot_used[PORT_SLOTS] = {};

void release_slot(SerialPort *port) {
    *port = SerialPort{};
    port_slot_used[port - port_slots].store(false);
}

// Failed (or stalled) write calls tolerated over one block; the next one
// ends it. A call that takes nothing counts too, so a device that never
// reads ends the block after five such calls (about 5 to 6 s).
constexpr int WRITE_FAILURES_TOLERATED = 4;

// How long purge_serial waits for written bytes to leave the port. A device
// that has stopped reading would otherwise hold the caller forever.
constexpr int64_t DRAIN_LIMIT_MS = 1000;
constexpr int64_t DRAIN_STEP_MS = 5;

// Waits until the output queue is empty; false when the port fails (a
// device that went away) or the queue does not empty within the limit. A
// driver that cannot report its queue leaves nothing to wait for.
bool drain_output(platform::native_port port) {
    const int64_t deadline = platform::monotonic_ms() + DRAIN_LIMIT_MS;
    for (;;) {
        uint32_t queued = 0;
        switch (platform::output_queued(port, &queued)) {
        case platform::QueueState::not_reported: return true;
        case platform::QueueState::failed: return false;
        case platform::QueueState::known: break;
        }
        if (queued == 0) return true;
        const int64_t left = deadline - platform::monotonic_ms();
        if (left <= 0) return false;
        platform::sleep_ms(static_cast<uint32_t>(left < DRAIN_STEP_MS ? left : DRAIN_STEP_MS));
    }
}

char port_list[PORT_LIST_SIZE];

// Appends a port name to port_list; a name that would take the list past
// its room is left out whole.
bool append_to_port_list(const char *name, void *context) {
    std::size_t &length = *static_cast<std::size_t *>(context);
    const std::size_t name_length = std::strlen(name);
    const std::size_t separator = length == 0 ? 0 : 1;
    if (length + separator + name_length > PORT_LIST_SIZE - 1) return true;
    if (separator != 0) port_list[length++] = ';';
    std::memcpy(port_list + length, name, name_length + 1);
    length += name_length;
    return true;
}

// Takes the first SAT port that opens. The caller's buffer holds each name
// tried, so when none opens it keeps the last one (the port manager then
// tries it again, for a port that the library itself held).
bool try_port(const char *found, void *context) {
    char *name = static_cast<char *>(context);
    const std::size_t length = std::strlen(found);
    if (length >= FIND_NAME_SIZE) return true;  // does not fit the caller's buffer: passed over
    std::memcpy(name, found, length + 1);
    serial_handle probe = open_serial(name);
    if (probe == nullptr) return true;
    close_serial(probe);
    return false;
}

}  // namespace

// ---- Port I/O ------------------------------------------------------------

SerialPort *adopt_native_port(platform::native_port port) {
    for (int i = 0; i < PORT_SLOTS; ++i) {
        if (!port_slot_used[i].exchange(true)) {
            port_slots[i] = SerialPort{port, false};
            return &port_slots[i];
        }
    }
    return nullptr;
}

const char *describe(OpenResult result) {
    switch (result) {
    case OpenResult::in_use: return "falha na conexao com o dispositivo (porta em uso).";
    case OpenResult::failed: return "falha na conexao com o dispositivo.";
    case OpenResult::opened: break;
    }
    return "porta aberta.";
}

serial_handle open_serial(const char *name, OpenResult *result) {
    OpenResult how = OpenResult::failed;
    serial_handle port = nullptr;
    platform::native_port native{};
    if (name != nullptr) {
        how = platform::open_port(name, &native);
        if (how == OpenResult::opened) {
            port = adopt_native_port(native);
            if (port == nullptr) {  // every record taken: no port for the caller
                platform::close_port(native);
                how = OpenResult::failed;
            }
        }
    }
    if (result != nullptr) *result = how;
    if (port != nullptr) purge_serial(port);
    return port;
}

CloseResult close_serial(serial_handle handle) {
    if (handle == nullptr) return CloseResult::closed;
    const platform::native_port native = handle->native;
    release_slot(handle);
    return platform::close_port(native) ? CloseResult::closed : CloseResult::failed;
}

uint32_t discard_input(serial_handle handle) {
    if (handle == nullptr) return 0;
    uint32_t discarded = 0;
    if (!platform::discard_input(handle->native, &discarded)) log_event(TAG_LIB, LEVEL_ERRO, "%s", "PurgeComm error");
    return discarded;
}

void purge_serial(serial_handle handle) {
    if (handle == nullptr) return;
    discard_input(handle);
    if (!drain_output(handle->native)) log_event(TAG_LIB, LEVEL_ERRO, "%s", "FlushFileBuffers error");
}

uint32_t read_serial_block(uint8_t *buffer, serial_handle handle, uint32_t count, int32_t *budget) {
    if (budget == nullptr || *budget <= 0) return 0;
    int64_t budget_ms = static_cast<int64_t>(*budget) * 1000;
    const int64_t given = budget_ms;
    const uint32_t got = read_serial_block_ms(buffer, handle, count, &budget_ms);
    const int64_t elapsed_seconds = (given - budget_ms) / 1000;
    *budget -= static_cast<int32_t>(elapsed_seconds < INT32_MAX ? elapsed_seconds : INT32_MAX);
    return got;
}

uint32_t read_serial_block_ms(uint8_t *buffer, serial_handle handle, uint32_t count, int64_t *budget_ms,
                              const ReadStallCheck *stall) {
    const int64_t start = platform::monotonic_ms();
    if (handle == nullptr || budget_ms == nullptr || buffer == nullptr) return 0;
    if (count == 0 || *budget_ms <= 0) return 0;
    uint32_t total = 0;
    for (;;) {
        const platform::Transfer call = platform::read_call(handle->native, buffer + total, count - total);
        total += call.bytes < count - total ? call.bytes : count - total;
        if (call.hung_up) handle->hung_up = true;
        // The budget is tested only between calls: a block that arrived
        // whole is taken, even when the budget ran out while it came.
        const int64_t elapsed = platform::monotonic_ms() - start;
        if (total == count || *budget_ms <= elapsed || (stall != nullptr && stall->stop(stall->context, total))) {
            *budget_ms -= elapsed;
            return total;
        }
    }
}

int32_t write_serial_block(const uint8_t *data, serial_handle handle, uint32_t count) {
    if (handle == nullptr || count == 0 || data == nullptr) return 0;
    uint32_t total = 0;
    int failures = 0;
    while (total < count) {
        const uint32_t remaining = count - total;
        const uint32_t chunk = remaining < WRITE_CHUNK ? remaining : static_cast<uint32_t>(WRITE_CHUNK);
        const platform::Transfer call = platform::write_call(handle->native, data + total, chunk);
        if (call.hung_up) handle->hung_up = true;
        if (call.bytes > 0) {
            total += call.bytes < chunk ? call.bytes : chunk;
            continue;
        }
        if (failures >= WRITE_FAILURES_TOLERATED) return -1;
        ++failures;
    }
    return static_cast<int32_t>(total);
}

bool serial_hung_up(serial_handle handle) { return handle != nullptr && handle->hung_up; }

// ---- Discovery -------------------------------------------------------------

const char *list_serial() {
    std::memset(port_list, 0, sizeof port_list);
    std::size_t length = 0;
    platform::walk_sat_ports(platform::WalkPurpose::list, append_to_port_list, &length);
    return port_list;
}

FindResult find_serial(char *name) {
    if (name == nullptr || !platform::sat_on_usb_bus()) return FindResult::no_sat;
    switch (platform::walk_sat_ports(platform::WalkPurpose::search, try_port, name)) {
    case platform::WalkEnd::refused:
    case platform::WalkEnd::unavailable: return FindResult::no_sat;
    case platform::WalkEnd::finished:
    case platform::WalkEnd::stopped: break;
    }
    return FindResult::found;
}

}  // namespace ziduve
