// The serial primitives on Windows: kernel32's communications calls for the
// port; SetupAPI, the configuration manager and the registry for finding the
// device's port.
#include <windows.h>

#include <cfgmgr32.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <setupapi.h>

#include <cstdio>
#include <cstring>

#include "serial/serial.h"
#include "serial/serial_platform.h"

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

HANDLE os_handle(platform::native_port port) { return reinterpret_cast<HANDLE>(port); }

// A read call that returned nothing before its total timeout (a port that
// failed, for example because the device went away) would make the read
// loop spin; such a call is given the time that a working port takes.
void pace_empty_read(ULONGLONG call_started_ms) {
    const ULONGLONG spent = GetTickCount64() - call_started_ms;
    if (spent < READ_TOTAL_MS) Sleep(static_cast<DWORD>(READ_TOTAL_MS - spent));
}

// Sets the line and the timeouts of a port just opened; the message for the
// setting that the port refused, or null. Everything else (flow control,
// special characters) stays as the port reports it.
const char *set_up_port(HANDLE handle) {
    DCB line{};
    line.DCBlength = sizeof line;
    GetCommState(handle, &line);
    line.BaudRate = LINE_BAUD_RATE;
    line.ByteSize = 8;
    line.Parity = NOPARITY;
    line.StopBits = ONESTOPBIT;
    line.fDtrControl = DTR_CONTROL_ENABLE;
    line.fRtsControl = RTS_CONTROL_ENABLE;
    if (!SetCommState(handle, &line)) return "SetCommState Error";

    // All five timeouts are written: nothing of what the port held stays.
    COMMTIMEOUTS timeouts{};
    GetCommTimeouts(handle, &timeouts);
    timeouts = COMMTIMEOUTS{.ReadIntervalTimeout = READ_INTERVAL_MS,
                            .ReadTotalTimeoutMultiplier = 0,
                            .ReadTotalTimeoutConstant = READ_TOTAL_MS,
                            .WriteTotalTimeoutMultiplier = WRITE_PER_BYTE_MS,
                            .WriteTotalTimeoutConstant = WRITE_TOTAL_MS};
    if (!SetCommTimeouts(handle, &timeouts)) return "SetCommTimeouts Error";
    return nullptr;
}

// The errors that reads and writes on a port give once its USB device has
// been removed (and, under wine, once the far end of its terminal closed).
bool is_removal_error(DWORD error) {
    switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_IO_DEVICE: return true;
    default: return false;
    }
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
constexpr DWORD PORT_NAME_SIZE = 1024;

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

// Only the first text of the list is searched: strstr stops at its
// terminator.
bool is_sat_hardware_id(const char *hardware_ids) {
    return std::strstr(hardware_ids, SAT_ID_UPPER) != nullptr || std::strstr(hardware_ids, SAT_ID_MIXED) != nullptr;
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
    if (!SetupDiClassGuidsFromNameA(PORTS_CLASS, &port_class, 1, &found) || found == 0) return INVALID_HANDLE_VALUE;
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
bool read_property(const DeviceList &list, SP_DEVINFO_DATA *info, DWORD property, char *buffer, DWORD size) {
    std::memset(buffer, 0, size);
    if (!SetupDiGetDeviceRegistryPropertyA(list.get(), info, property, nullptr, reinterpret_cast<PBYTE>(buffer), size,
                                           nullptr))
        return false;
    return buffer[size - 1] == '\0';
}

// The "PortName" value, terminated, into a buffer of size bytes.
bool read_port_name(HKEY key, char *buffer, DWORD size) {
    DWORD required = 0;
    if (RegQueryValueExA(key, PORT_NAME_VALUE, nullptr, nullptr, nullptr, &required) != ERROR_SUCCESS) return false;
    if (required > size) return false;
    DWORD got = size;
    if (RegQueryValueExA(key, PORT_NAME_VALUE, nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer), &got) !=
        ERROR_SUCCESS)
        return false;
    if (got > 0 && buffer[got - 1] == '\0') return true;
    if (got >= size) return false;  // no room left for the terminator
    buffer[got] = '\0';
    return true;
}

// What one serial port device turned out to be in the walk of SAT ports.
enum class PortCheck {
    passed_over,  // not a SAT port, or its name could not be read
    foreign_ids,  // SAT instance identifier, but hardware identifiers of another device
    sat_port,     // a SAT port; its name is in the buffer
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

// ---- Primitives ------------------------------------------------------------

OpenResult platform::open_port(const char *name, native_port *port) {
    char path[OPEN_PATH_SIZE] = {};
    std::memcpy(path, DEVICE_NAMESPACE, sizeof DEVICE_NAMESPACE - 1);
    for (std::size_t i = 0; i < PORT_NAME_MAX && name[i] != '\0'; ++i) path[sizeof DEVICE_NAMESPACE - 1 + i] = name[i];

    HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        // A port that another program holds is refused as access denied.
        const DWORD error = GetLastError();
        return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? OpenResult::in_use
                                                                                : OpenResult::failed;
    }

    if (const char *refusal = set_up_port(handle)) {
        std::fputs(refusal, stderr);
        CloseHandle(handle);
        return OpenResult::failed;
    }
    *port = reinterpret_cast<native_port>(handle);
    return OpenResult::opened;
}

bool platform::close_port(native_port port) { return CloseHandle(os_handle(port)) != FALSE; }

platform::Transfer platform::read_call(native_port port, uint8_t *out, uint32_t n) {
    const ULONGLONG started = GetTickCount64();
    DWORD delivered = 0;
    bool hung_up = false;
    if (!ReadFile(os_handle(port), out, n, &delivered, nullptr)) {
        delivered = 0;
        hung_up = is_removal_error(GetLastError());
    }
    if (delivered > n) delivered = n;
    if (delivered == 0) pace_empty_read(started);
    return {delivered, hung_up};
}

// A failed call, or one that moved nothing within its write timeout (the
// device does not read), takes nothing.
platform::Transfer platform::write_call(native_port port, const uint8_t *data, uint32_t n) {
    DWORD written = 0;
    if (!WriteFile(os_handle(port), data, n, &written, nullptr)) return {0, is_removal_error(GetLastError())};
    return {written < n ? written : n, false};
}

// Input only: a request still going out must not be cut.
bool platform::discard_input(native_port port, uint32_t *discarded) {
    DWORD errors = 0;
    COMSTAT status{};
    const bool counted = ClearCommError(os_handle(port), &errors, &status) != FALSE;
    *discarded = counted ? status.cbInQue : 0;
    if (counted && status.cbInQue == 0) return true;  // an empty queue costs no purge
    return PurgeComm(os_handle(port), PURGE_RXCLEAR) != FALSE;
}

// The output queue's count, so that the wait for it to drain stays bounded
// (FlushFileBuffers would wait for a device that never reads forever). A
// handle that has no such queue (no communications device) has nothing to
// wait for; a removed device has failed.
platform::QueueState platform::output_queued(native_port port, uint32_t *bytes) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(os_handle(port), &errors, &status))
        return is_removal_error(GetLastError()) ? QueueState::failed : QueueState::not_reported;
    *bytes = status.cbOutQue;
    return QueueState::known;
}

int64_t platform::monotonic_ms() { return static_cast<int64_t>(GetTickCount64()); }

void platform::sleep_ms(uint32_t ms) { Sleep(ms); }

bool platform::sat_on_usb_bus() {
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

// A serial port device with the SAT's instance identifier but the hardware
// identifiers of another device is passed over in the list, and ends a
// search with the message.
platform::WalkEnd platform::walk_sat_ports(WalkPurpose purpose, PortVisitor visit, void *context) {
    const DeviceList ports(present_serial_ports());
    if (!ports.valid()) return WalkEnd::unavailable;
    SP_DEVINFO_DATA info;
    for (DWORD index = 0; ports.at(index, &info); ++index) {
        char name[PORT_NAME_SIZE];
        const PortCheck check = check_serial_port(ports, &info, name, sizeof name);
        if (check == PortCheck::foreign_ids && purpose == WalkPurpose::search) {
            write_stderr_bytes(NO_SAT_ON_USB, sizeof NO_SAT_ON_USB - 1);
            return WalkEnd::refused;
        }
        if (check != PortCheck::sat_port) continue;
        if (!visit(name, context)) return WalkEnd::stopped;
    }
    return WalkEnd::finished;
}

int32_t process_id() { return static_cast<int32_t>(_getpid()); }

}  // namespace ziduve
