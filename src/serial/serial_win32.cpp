// Serial port access and SAT device discovery on Windows: kernel32's
// communications calls for the port, SetupAPI, the configuration manager
// and the registry for finding the device's port.
#include <windows.h>

#include <cfgmgr32.h>
#include <fcntl.h>
#include <io.h>
#include <setupapi.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "serial/serial.h"
#include "utils/utils.h"

namespace ziduve {

namespace {

// ---- Port I/O -------------------------------------------------------------

constexpr std::size_t OPEN_PATH_SIZE = 32;
constexpr char DEVICE_NAMESPACE[] = "\\\\.\\";
static_assert(sizeof DEVICE_NAMESPACE - 1 + PORT_NAME_MAX + 1 == OPEN_PATH_SIZE);

// Line and timeout settings of an open port.
constexpr DWORD LINE_BAUD_RATE = CBR_115200;
constexpr DWORD READ_INTERVAL_MS = 50;
constexpr DWORD READ_TOTAL_MS = 100;
constexpr DWORD WRITE_PER_BYTE_MS = 1;
constexpr DWORD WRITE_TOTAL_MS = 500;

// Failed (or stalled) write calls tolerated over one block; the next one
// ends the block.
constexpr int WRITE_FAILURES_TOLERATED = 4;

HANDLE os_handle(serial_handle handle) { return reinterpret_cast<HANDLE>(handle); }
serial_handle port_handle(HANDLE handle) { return reinterpret_cast<serial_handle>(handle); }

// A read call that returned nothing before its total timeout (a port that
// failed, for example because the device went away) would make the read
// loop spin; such a call is given the time that a working port takes.
void pace_empty_read(DWORD call_started_ms) {
    const DWORD spent = GetTickCount() - call_started_ms;
    if (spent < READ_TOTAL_MS) Sleep(static_cast<DWORD>(READ_TOTAL_MS - spent));
}

// ---- Device discovery -----------------------------------------------------

constexpr const char SAT_ID_UPPER[] = "USB\\VID_0525&PID_A4A7";
constexpr const char SAT_ID_MIXED[] = "USB\\Vid_0525&Pid_a4a7";
constexpr const char SAT_VENDOR[] = "VID_0525";
constexpr const char PORTS_CLASS[] = "PORTS";
constexpr const char USB_ENUMERATOR[] = "USB";
constexpr const char PORT_NAME_VALUE[] = "PortName";

// Working buffers: what does not fit in them with its terminator is taken as
// unreadable.
constexpr DWORD INSTANCE_ID_SIZE = 9999;
constexpr DWORD DEVICE_ID_SIZE = 200;
constexpr DWORD DESCRIPTION_SIZE = 1024;
constexpr DWORD HARDWARE_IDS_SIZE = 4096;
constexpr DWORD LISTED_NAME_SIZE = 1024;

// Bytes written as they stand (no CR added), 58 with the line feed; the
// second character of "não" is U+FFFD.
constexpr char NO_SAT_ON_USB[] =
    "ZIDUVE n"
    "\xEF\xBF\xBD"
    "o encontrou um SAT ORVAK no barramento USB...!\n";
static_assert(sizeof NO_SAT_ON_USB - 1 == 58);

#if !defined(_WIN64)
static_assert(sizeof(SP_DEVINFO_DATA) == 28);
#endif

char port_list[PORT_LIST_SIZE];

// Only the first text of the list is searched: strstr stops at its
// terminator.
bool is_sat_hardware_id(const char *hardware_ids) {
    return std::strstr(hardware_ids, SAT_ID_UPPER) != nullptr ||
           std::strstr(hardware_ids, SAT_ID_MIXED) != nullptr;
}

// A device list of SetupAPI, released when it goes out of scope.
class DeviceList {
public:
    explicit DeviceList(HDEVINFO set) : set_(set) {}
    DeviceList(const DeviceList &) = delete;
    DeviceList &operator=(const DeviceList &) = delete;
    ~DeviceList() {
        if (valid()) SetupDiDestroyDeviceInfoList(set_);
    }

    bool valid() const { return set_ != INVALID_HANDLE_VALUE; }
    HDEVINFO get() const { return set_; }

    // false once the platform has no device at index.
    bool at(DWORD index, SP_DEVINFO_DATA *info) const {
        std::memset(info, 0, sizeof *info);
        info->cbSize = sizeof *info;
        return SetupDiEnumDeviceInfo(set_, index, info) != FALSE;
    }

private:
    HDEVINFO set_;
};

// A device's registry key, closed when it goes out of scope or earlier.
class DeviceKey {
public:
    explicit DeviceKey(HKEY key) : key_(key) {}
    DeviceKey(const DeviceKey &) = delete;
    DeviceKey &operator=(const DeviceKey &) = delete;
    ~DeviceKey() { close(); }

    bool valid() const { return key_ != INVALID_HANDLE_VALUE; }
    HKEY get() const { return key_; }
    void close() {
        if (valid()) RegCloseKey(key_);
        key_ = static_cast<HKEY>(INVALID_HANDLE_VALUE);
    }

private:
    HKEY key_;
};

// The present devices of the serial port class; INVALID_HANDLE_VALUE when
// the class or its list cannot be had.
HDEVINFO present_serial_ports() {
    GUID port_class{};
    DWORD found = 0;
    if (!SetupDiClassGuidsFromNameA(PORTS_CLASS, &port_class, 1, &found) || found == 0)
        return INVALID_HANDLE_VALUE;
    return SetupDiGetClassDevsA(&port_class, nullptr, nullptr, DIGCF_PRESENT);
}

bool read_instance_id(const DeviceList &list, SP_DEVINFO_DATA *info, char (&id)[INSTANCE_ID_SIZE]) {
    DWORD required = 0;
    SetupDiGetDeviceInstanceIdA(list.get(), info, nullptr, 0, &required);
    if (required == 0 || required > INSTANCE_ID_SIZE) return false;
    std::memset(id, 0, sizeof id);
    if (!SetupDiGetDeviceInstanceIdA(list.get(), info, id, INSTANCE_ID_SIZE, nullptr)) return false;
    return id[INSTANCE_ID_SIZE - 1] == '\0';
}

// SPDRP_DEVICEDESC or SPDRP_HARDWAREID into a buffer of size bytes. The
// buffer is cleared first, so a text that left no room for its terminator
// shows in the last byte.
bool read_property(const DeviceList &list, SP_DEVINFO_DATA *info, DWORD property, char *buffer,
                   DWORD size) {
    std::memset(buffer, 0, size);
    if (!SetupDiGetDeviceRegistryPropertyA(list.get(), info, property, nullptr,
                                           reinterpret_cast<PBYTE>(buffer), size, nullptr))
        return false;
    return buffer[size - 1] == '\0';
}

// The "PortName" value, terminated, into a buffer of size bytes.
bool read_port_name(HKEY key, char *buffer, DWORD size) {
    DWORD required = 0;
    if (RegQueryValueExA(key, PORT_NAME_VALUE, nullptr, nullptr, nullptr, &required) != ERROR_SUCCESS)
        return false;
    if (required > size) return false;
    DWORD got = size;
    if (RegQueryValueExA(key, PORT_NAME_VALUE, nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer),
                         &got) != ERROR_SUCCESS)
        return false;
    if (got > 0 && buffer[got - 1] == '\0') return true;
    if (got >= size) return false;  // no room left for the terminator
    buffer[got] = '\0';
    return true;
}

// What one serial port device turned out to be in the walk of SAT ports.
enum class PortCheck {
    passed_over,    // not a SAT port, or its name could not be read
    foreign_ids,    // SAT instance identifier, but hardware identifiers of another device
    sat_port,       // a SAT port; its name is in the buffer
};

// Steps 1 to 5 of the walk for one device of the serial port class: the
// instance identifier test, the registry key, the hardware identifier test,
// the port name. The key is closed on every path.
PortCheck check_serial_port(const DeviceList &ports, SP_DEVINFO_DATA *info, char *name, DWORD name_size) {
    char instance_id[INSTANCE_ID_SIZE];
    if (!read_instance_id(ports, info, instance_id)) return PortCheck::passed_over;
    if (std::strstr(instance_id, SAT_ID_UPPER) == nullptr) return PortCheck::passed_over;

    DeviceKey key(SetupDiOpenDevRegKey(ports.get(), info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ));
    if (!key.valid()) return PortCheck::passed_over;

    // An unreadable list does not disqualify the device.
    char hardware_ids[HARDWARE_IDS_SIZE];
    if (read_property(ports, info, SPDRP_HARDWAREID, hardware_ids, sizeof hardware_ids) &&
        !is_sat_hardware_id(hardware_ids))
        return PortCheck::foreign_ids;

    if (!read_port_name(key.get(), name, name_size)) return PortCheck::passed_over;
    return PortCheck::sat_port;
}

// Is a SAT attached to the USB bus, whatever its serial port?
bool sat_on_usb_bus() {
    const DeviceList usb(SetupDiGetClassDevsA(nullptr, USB_ENUMERATOR, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES));
    if (!usb.valid()) return false;
    SP_DEVINFO_DATA info;
    for (DWORD index = 0; usb.at(index, &info); ++index) {
        char device_id[DEVICE_ID_SIZE] = {};
        if (CM_Get_Device_IDA(info.DevInst, device_id, DEVICE_ID_SIZE, 0) != CR_SUCCESS) continue;
        if (device_id[DEVICE_ID_SIZE - 1] != '\0' || std::strstr(device_id, SAT_VENDOR) == nullptr) continue;
        char description[DESCRIPTION_SIZE];
        if (!read_property(usb, &info, SPDRP_DEVICEDESC, description, sizeof description)) continue;
        char hardware_ids[HARDWARE_IDS_SIZE];
        if (!read_property(usb, &info, SPDRP_HARDWAREID, hardware_ids, sizeof hardware_ids)) continue;
        if (is_sat_hardware_id(hardware_ids)) return true;
    }
    return false;
}

// The exact bytes, also when the stream is in text mode (which would add a
// CR before the line feed); the stream's mode is restored afterwards.
void write_stderr_bytes(const char *bytes, std::size_t count) {
    std::fflush(stderr);
    const int fd = _fileno(stderr);
    const int old_mode = fd >= 0 ? _setmode(fd, _O_BINARY) : -1;
    std::fwrite(bytes, 1, count, stderr);
    std::fflush(stderr);
    if (old_mode != -1) _setmode(fd, old_mode);
}

}  // namespace

// ---- Port I/O -------------------------------------------------------------

serial_handle open_serial(const char *name) {
    if (name == nullptr) return nullptr;
    char path[OPEN_PATH_SIZE] = {};
    std::memcpy(path, DEVICE_NAMESPACE, sizeof DEVICE_NAMESPACE - 1);
    for (std::size_t i = 0; i < PORT_NAME_MAX && name[i] != '\0'; ++i)
        path[sizeof DEVICE_NAMESPACE - 1 + i] = name[i];

    HANDLE port = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == nullptr || port == INVALID_HANDLE_VALUE) return nullptr;

    // Everything else (flow control, special characters) stays as the port
    // reports it.
    DCB line{};
    line.DCBlength = sizeof line;
    GetCommState(port, &line);
    line.BaudRate = LINE_BAUD_RATE;
    line.ByteSize = 8;
    line.Parity = NOPARITY;
    line.StopBits = ONESTOPBIT;
    line.fDtrControl = DTR_CONTROL_ENABLE;
    line.fRtsControl = RTS_CONTROL_ENABLE;
    if (!SetCommState(port, &line)) {
        std::fputs("SetCommState Error", stderr);
        CloseHandle(port);
        return nullptr;
    }

    purge_serial(port_handle(port));

    COMMTIMEOUTS timeouts{};
    GetCommTimeouts(port, &timeouts);
    timeouts.ReadIntervalTimeout = READ_INTERVAL_MS;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = READ_TOTAL_MS;
    timeouts.WriteTotalTimeoutMultiplier = WRITE_PER_BYTE_MS;
    timeouts.WriteTotalTimeoutConstant = WRITE_TOTAL_MS;
    if (!SetCommTimeouts(port, &timeouts)) {
        std::fputs("SetCommTimeouts Error", stderr);
        CloseHandle(port);
        return nullptr;
    }
    return port_handle(port);
}

int32_t close_serial(serial_handle handle) {
    if (handle == nullptr) return 1;
    return CloseHandle(os_handle(handle));
}

void purge_serial(serial_handle handle) {
    if (handle == nullptr) return;
    // Input only: a request still going out must not be cut.
    if (!PurgeComm(os_handle(handle), PURGE_RXCLEAR)) log_event(TAG_LIB, LEVEL_ERRO, "%s", "PurgeComm error");
    if (!FlushFileBuffers(os_handle(handle))) log_event(TAG_LIB, LEVEL_ERRO, "%s", "FlushFileBuffers error");
}

uint32_t read_serial_block(uint8_t *buffer, serial_handle handle, uint32_t count, int32_t *budget) {
    const std::time_t start = std::time(nullptr);
    if (handle == nullptr || budget == nullptr) return 0;
    if (count == 0 || *budget <= 0) return 0;

    uint32_t total = 0;
    for (;;) {
        const DWORD call_started = GetTickCount();
        DWORD delivered = 0;
        if (!ReadFile(os_handle(handle), buffer + total, count - total, &delivered, nullptr)) delivered = 0;
        if (delivered > count - total) delivered = count - total;
        total += delivered;

        const auto elapsed = static_cast<int32_t>(std::difftime(std::time(nullptr), start));
        if (total == count || *budget <= elapsed) {
            *budget -= elapsed;
            return total;
        }
        if (delivered == 0) pace_empty_read(call_started);
    }
}

int32_t write_serial_block(const uint8_t *data, serial_handle handle, uint32_t count) {
    if (handle == nullptr || count == 0) return 0;

    uint32_t total = 0;
    int failures = 0;
    while (total < count) {
        const DWORD chunk = count - total < WRITE_CHUNK ? count - total : static_cast<DWORD>(WRITE_CHUNK);
        DWORD written = 0;
        const BOOL ok = WriteFile(os_handle(handle), data + total, chunk, &written, nullptr);
        if (ok && written > 0) {
            total += written < chunk ? written : chunk;
            continue;
        }
        // A failed call, or one that moved nothing within its write timeout
        // (the device does not read): repeated at once, a bounded number of
        // times over the whole block.
        if (failures >= WRITE_FAILURES_TOLERATED) return -1;
        ++failures;
    }
    return static_cast<int32_t>(total);
}

// ---- Device discovery -----------------------------------------------------

const char *list_serial() {
    std::memset(port_list, 0, sizeof port_list);
    const DeviceList ports(present_serial_ports());
    if (!ports.valid()) return port_list;

    std::size_t length = 0;
    SP_DEVINFO_DATA info;
    for (DWORD index = 0; ports.at(index, &info); ++index) {
        char name[LISTED_NAME_SIZE];
        if (check_serial_port(ports, &info, name, sizeof name) != PortCheck::sat_port) continue;
        // A name that would take the list past its size is left out.
        const std::size_t name_length = std::strlen(name);
        if (length + name_length + 1 > PORT_LIST_SIZE - 1) continue;
        std::memcpy(port_list + length, name, name_length);
        length += name_length;
        port_list[length++] = ';';
    }
    if (length > 0) port_list[length - 1] = '\0';
    return port_list;
}

int32_t find_serial(char *name) {
    if (name == nullptr) return -1;
    if (!sat_on_usb_bus()) return -1;

    const DeviceList ports(present_serial_ports());
    if (!ports.valid()) return -1;

    SP_DEVINFO_DATA info;
    for (DWORD index = 0; ports.at(index, &info); ++index) {
        // Read beside the caller's buffer, so that a name that cannot be read
        // leaves in it what was there.
        char found[FIND_NAME_SIZE];
        const PortCheck check = check_serial_port(ports, &info, found, sizeof found);
        if (check == PortCheck::foreign_ids) {
            write_stderr_bytes(NO_SAT_ON_USB, sizeof NO_SAT_ON_USB - 1);
            return -1;
        }
        if (check != PortCheck::sat_port) continue;
        std::memcpy(name, found, std::strlen(found) + 1);

        serial_handle probe = open_serial(name);
        if (probe != nullptr) {
            close_serial(probe);
            return 0;
        }
    }
    // No port opened: the port manager still tries the last name read (or
    // the caller's text), for a port that the library itself held open.
    return 0;
}

}  // namespace ziduve
