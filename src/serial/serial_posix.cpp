// Serial port I/O and SAT device discovery on Linux: termios ports opened
// by device path, devices found through sysfs.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "serial/serial.h"
#include "utils/utils.h"

namespace ziduve {

// The handle points at one of a fixed set of records: ports are opened and
// closed without touching the heap, and no caller sees the descriptor.
struct SerialPort {
    int fd;
};

namespace {

// The library holds one port, plus one while discovery test-opens another;
// the rest is headroom for hosts and tests that open ports directly.
constexpr int PORT_SLOTS = 32;
SerialPort port_slots[PORT_SLOTS] = {};
// Taken atomically: a host that opens ports from two threads at once gets
// two records, never one record twice.
std::atomic<bool> port_slot_used[PORT_SLOTS] = {};

SerialPort *take_slot(int fd) {
    for (int i = 0; i < PORT_SLOTS; ++i) {
        if (!port_slot_used[i].exchange(true)) {
            port_slots[i].fd = fd;
            return &port_slots[i];
        }
    }
    return nullptr;
}

void release_slot(SerialPort *port) {
    port->fd = -1;
    port_slot_used[port - port_slots].store(false);
}

// ---- Time ----------------------------------------------------------------

// Every wait runs on the monotonic clock, so that a step of the wall clock
// neither stretches nor shortens it.
constexpr long NS_PER_MS = 1000000L;
constexpr long NS_PER_S = 1000000000L;

timespec monotonic_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

timespec add_ms(timespec t, long ms) {
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * NS_PER_MS;
    if (t.tv_nsec >= NS_PER_S) {
        t.tv_sec += 1;
        t.tv_nsec -= NS_PER_S;
    }
    return t;
}

// Milliseconds from now until t, rounded up so that a poll never wakes
// before t; 0 once t has passed.
int ms_until(const timespec &t) {
    const timespec now = monotonic_now();
    const long long ns = (static_cast<long long>(t.tv_sec) - now.tv_sec) * NS_PER_S + (t.tv_nsec - now.tv_nsec);
    if (ns <= 0) return 0;
    return static_cast<int>((ns + NS_PER_MS - 1) / NS_PER_MS);
}

bool before(const timespec &a, const timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

void sleep_until(const timespec &t) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// ---- One platform read and write call ------------------------------------

constexpr long READ_TOTAL_MS = 100;    // a read call returns after this in all
constexpr long READ_INTERVAL_MS = 50;  // or after this much silence following a byte
constexpr long WRITE_PER_BYTE_MS = 1;
constexpr long WRITE_CONSTANT_MS = 500;

// Reads up to n bytes with the timing of the port's read timeouts. A port
// whose device went away (EIO, POLLHUP, or readable by poll yet empty)
// delivers nothing but still takes the whole call, so the caller's loop
// cannot spin.
uint32_t read_call(int fd, uint8_t *out, uint32_t n) {
    const timespec start = monotonic_now();
    const timespec total_deadline = add_ms(start, READ_TOTAL_MS);
    uint32_t got = 0;
    timespec last_byte{};
    // A raw line (VMIN 0, VTIME 0) reads 0 bytes when nothing is pending,
    // just as a hung-up one does; only a line that poll has just called
    // readable and that still gives nothing is taken for gone.
    bool polled_readable = false;
    for (;;) {
        const ssize_t r = ::read(fd, out + got, n - got);
        if (r > 0) {
            got += static_cast<uint32_t>(r);
            last_byte = monotonic_now();
            polled_readable = false;
            if (got == n) return got;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        const bool nothing_pending = r == 0 || errno == EAGAIN || errno == EWOULDBLOCK;
        if (!nothing_pending || polled_readable) {
            sleep_until(total_deadline);
            return got;
        }
        timespec deadline = total_deadline;
        if (got > 0) {
            const timespec interval_deadline = add_ms(last_byte, READ_INTERVAL_MS);
            if (before(interval_deadline, deadline)) deadline = interval_deadline;
        }
        const int wait_ms = ms_until(deadline);
        if (wait_ms == 0) return got;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait_ms);
        if (ready < 0 && errno != EINTR) {
            sleep_until(total_deadline);
            return got;
        }
        if (ready > 0 && (p.revents & POLLIN) == 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            sleep_until(total_deadline);
            return got;
        }
        polled_readable = ready > 0 && (p.revents & POLLIN) != 0;
    }
}

enum class WriteOutcome { ok, failed };

// Writes up to n bytes within 1 ms per byte plus 500 ms. A call that runs
// out of time having taken some bytes succeeds with that count; one that
// took none, or that hit an error, has failed.
WriteOutcome write_call(int fd, const uint8_t *data, uint32_t n, uint32_t *written) {
    const timespec deadline = add_ms(monotonic_now(), WRITE_CONSTANT_MS + WRITE_PER_BYTE_MS * static_cast<long>(n));
    uint32_t put = 0;
    *written = 0;
    while (put < n) {
        const ssize_t r = ::write(fd, data + put, n - put);
        if (r > 0) {
            put += static_cast<uint32_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        const int wait_ms = ms_until(deadline);
        if (wait_ms == 0) break;
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, wait_ms);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && (p.revents & POLLOUT) == 0) break;  // hang-up or error
    }
    *written = put;
    return put > 0 ? WriteOutcome::ok : WriteOutcome::failed;
}

// ---- Line settings -------------------------------------------------------

// Raw 8N1 at 115200 with the receiver on and the modem lines ignored. Every
// byte passes unchanged both ways: no echo, no line editing, no signals, no
// character translation, and no software flow control (which would swallow
// 0x11 and 0x13). Hardware flow control stays as the port reports it.
bool set_line(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                        IXANY | INPCK | IUCLC | IMAXBEL);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, B115200) != 0 || cfsetospeed(&t, B115200) != 0) return false;
    if (tcsetattr(fd, TCSANOW, &t) != 0) return false;
    // tcsetattr succeeds when any part was taken: check that the whole was.
    termios now{};
    if (tcgetattr(fd, &now) != 0) return false;
    const tcflag_t cflag_mask = CSIZE | PARENB | CSTOPB | CREAD | CLOCAL;
    return now.c_iflag == t.c_iflag && now.c_oflag == t.c_oflag && now.c_lflag == t.c_lflag &&
           (now.c_cflag & cflag_mask) == (t.c_cflag & cflag_mask) && cfgetispeed(&now) == B115200 &&
           cfgetospeed(&now) == B115200;
}

// How long purge_serial waits for written bytes to leave the port. A device
// that has stopped reading would otherwise hold the caller forever.
constexpr long DRAIN_LIMIT_MS = 1000;
constexpr long DRAIN_STEP_MS = 5;

// Waits until the output queue is empty; false when the port fails (a
// device that went away) or the queue does not empty within the limit. A
// driver that cannot report its queue leaves nothing to wait for.
bool drain_output(int fd) {
    const timespec deadline = add_ms(monotonic_now(), DRAIN_LIMIT_MS);
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0) return errno == ENOTTY || errno == EINVAL;
        if (queued <= 0) return true;
        if (ms_until(deadline) == 0) return false;
        timespec step = add_ms(monotonic_now(), DRAIN_STEP_MS);
        if (before(deadline, step)) step = deadline;
        sleep_until(step);
    }
}

// ---- sysfs ---------------------------------------------------------------

constexpr std::size_t PATH_SIZE = 4096;
constexpr std::size_t INSTANCE_ID_SIZE = 9999;
constexpr std::size_t DEVICE_ID_SIZE = 200;
constexpr std::size_t DESCRIPTION_SIZE = 1024;
constexpr std::size_t HARDWARE_ID_SIZE = 4096;
constexpr std::size_t LIST_PORT_NAME_SIZE = 1024;

constexpr const char *SAT_ID = "USB\\VID_0525&PID_A4A7";
constexpr const char *SAT_ID_MIXED_CASE = "USB\\Vid_0525&Pid_a4a7";
constexpr const char *SAT_VENDOR = "VID_0525";

constexpr const char *TTY_CLASS_DIR = "/sys/class/tty";
constexpr const char *USB_DEVICES_DIR = "/sys/bus/usb/devices";
constexpr const char *SYS_DEVICES_DIR = "/sys/devices";

// Formats into out; false when the text does not fit with its terminator.
__attribute__((format(printf, 3, 4))) bool format_text(char *out, std::size_t size, const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(out, size, format, args);
    va_end(args);
    return n >= 0 && static_cast<std::size_t>(n) < size;
}

// Reads a sysfs attribute into out without its line end; false when it is
// missing or does not fit with its terminator.
bool read_attribute(const char *dir, const char *name, char *out, std::size_t size) {
    char path[PATH_SIZE];
    if (!format_text(path, sizeof path, "%s/%s", dir, name)) return false;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t len = 0;
    bool ok = true;
    for (;;) {
        if (len == size) {
            ok = false;
            break;
        }
        const ssize_t r = ::read(fd, out + len, size - len);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            ok = false;
            break;
        }
        if (r == 0) break;
        len += static_cast<std::size_t>(r);
    }
    ::close(fd);
    while (ok && len > 0 && (out[len - 1] == '\n' || out[len - 1] == '\r')) --len;
    if (!ok || len >= size) return false;
    out[len] = '\0';
    return true;
}

// A four-digit hexadecimal attribute such as idVendor.
bool read_hex16(const char *dir, const char *name, unsigned *value) {
    char text[16];
    if (!read_attribute(dir, name, text, sizeof text) || text[0] == '\0') return false;
    char *end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 16);
    if (*end != '\0' || v > 0xFFFF) return false;
    *value = static_cast<unsigned>(v);
    return true;
}

// Rewrites an absolute path without "." and ".." parts. sysfs class and bus
// links point into /sys/devices, whose directories are real, so resolving
// the names is the same as resolving the links.
void normalize_path(char *path) {
    char *out = path;  // path[0] is '/'
    const char *in = path;
    while (*in != '\0') {
        while (*in == '/') ++in;
        if (*in == '\0') break;
        const char *part = in;
        while (*in != '\0' && *in != '/') ++in;
        const std::size_t len = static_cast<std::size_t>(in - part);
        if (len == 1 && part[0] == '.') continue;
        if (len == 2 && part[0] == '.' && part[1] == '.') {
            while (out > path && *(out - 1) != '/') --out;
            if (out > path) --out;
            continue;
        }
        *out++ = '/';
        std::memmove(out, part, len);
        out += len;
    }
    if (out == path) *out++ = '/';
    *out = '\0';
}

// The sysfs directory of the USB device (the one with idVendor and
// idProduct) above the tty of that name; false for a tty that is not on USB.
bool usb_device_of_tty(const char *tty, char *usb_dir) {
    char link[PATH_SIZE];
    if (!format_text(link, sizeof link, "%s/%s", TTY_CLASS_DIR, tty)) return false;
    char target[PATH_SIZE];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    char path[PATH_SIZE];
    if (target[0] == '/') {
        if (!format_text(path, sizeof path, "%s", target)) return false;
    } else if (!format_text(path, sizeof path, "%s/%s", TTY_CLASS_DIR, target)) {
        return false;
    }
    normalize_path(path);
    const std::size_t root_len = std::strlen(SYS_DEVICES_DIR);
    if (std::strncmp(path, SYS_DEVICES_DIR, root_len) != 0 || path[root_len] != '/') return false;
    // Climb from the tty's parent to the first device that has USB numbers.
    for (char *slash = std::strrchr(path, '/'); slash != nullptr && static_cast<std::size_t>(slash - path) > root_len;
         slash = std::strrchr(path, '/')) {
        *slash = '\0';
        unsigned vendor = 0;
        unsigned product = 0;
        if (read_hex16(path, "idVendor", &vendor) && read_hex16(path, "idProduct", &product)) {
            std::memcpy(usb_dir, path, static_cast<std::size_t>(slash - path) + 1);
            return true;
        }
    }
    return false;
}

const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// The identifier texts of a device as the SAT tests read them, built from
// the USB device's numbers and written in upper-case hexadecimal:
//   instance/device identifier  USB\VID_0525&PID_A4A7\1-1
//   hardware identifier list    USB\VID_0525&PID_A4A7&REV_0419 \0 USB\VID_0525&PID_A4A7 \0 \0
bool device_identifier(const char *usb_dir, char *out, std::size_t size) {
    unsigned vendor = 0;
    unsigned product = 0;
    if (!read_hex16(usb_dir, "idVendor", &vendor) || !read_hex16(usb_dir, "idProduct", &product)) return false;
    return format_text(out, size, "USB\\VID_%04X&PID_%04X\\%s", vendor, product, base_name(usb_dir));
}

bool hardware_identifiers(const char *usb_dir, char *out, std::size_t size) {
    unsigned vendor = 0;
    unsigned product = 0;
    unsigned revision = 0;
    if (!read_hex16(usb_dir, "idVendor", &vendor) || !read_hex16(usb_dir, "idProduct", &product) ||
        !read_hex16(usb_dir, "bcdDevice", &revision)) {
        return false;
    }
    char first[64];
    char second[64];
    if (!format_text(first, sizeof first, "USB\\VID_%04X&PID_%04X&REV_%04X", vendor, product, revision) ||
        !format_text(second, sizeof second, "USB\\VID_%04X&PID_%04X", vendor, product)) {
        return false;
    }
    const std::size_t a = std::strlen(first) + 1;
    const std::size_t b = std::strlen(second) + 1;
    if (a + b + 1 > size) return false;
    std::memcpy(out, first, a);
    std::memcpy(out + a, second, b);
    out[a + b] = '\0';
    return true;
}

// Only the first text of the list counts.
bool passes_hardware_test(const char *hardware_ids) {
    return std::strstr(hardware_ids, SAT_ID) != nullptr || std::strstr(hardware_ids, SAT_ID_MIXED_CASE) != nullptr;
}

// The product string stands in for the device description; a device
// without one has an empty description, which still counts as read.
bool device_description(const char *usb_dir, char *out, std::size_t size) {
    char path[PATH_SIZE];
    if (!format_text(path, sizeof path, "%s/product", usb_dir)) return false;
    if (::access(path, F_OK) != 0) {
        out[0] = '\0';
        return true;
    }
    return read_attribute(usb_dir, "product", out, size);
}

// ---- Serial port devices in a stable order --------------------------------

// Natural order: digit runs compare by value, so ttyACM2 comes before
// ttyACM10; names equal by value fall back to byte order.
int natural_compare(const char *a, const char *b) {
    const char *p = a;
    const char *q = b;
    while (*p != '\0' && *q != '\0') {
        const bool pd = *p >= '0' && *p <= '9';
        const bool qd = *q >= '0' && *q <= '9';
        if (pd && qd) {
            while (*p == '0') ++p;
            while (*q == '0') ++q;
            const char *pe = p;
            const char *qe = q;
            while (*pe >= '0' && *pe <= '9') ++pe;
            while (*qe >= '0' && *qe <= '9') ++qe;
            const long pl = pe - p;
            const long ql = qe - q;
            if (pl != ql) return pl < ql ? -1 : 1;
            const int c = std::strncmp(p, q, static_cast<std::size_t>(pl));
            if (c != 0) return c;
            p = pe;
            q = qe;
            continue;
        }
        if (*p != *q) return static_cast<unsigned char>(*p) < static_cast<unsigned char>(*q) ? -1 : 1;
        ++p;
        ++q;
    }
    if (*p != *q) return *p == '\0' ? -1 : 1;
    return std::strcmp(a, b);
}

// The ttys that sit on a USB device, sorted; ttys past the table's room are
// left out (far more than any host has attached).
constexpr int MAX_USB_TTYS = 128;
constexpr std::size_t TTY_NAME_SIZE = 64;

struct TtyTable {
    int count;
    char names[MAX_USB_TTYS][TTY_NAME_SIZE];
};

bool collect_usb_ttys(TtyTable *table) {
    table->count = 0;
    DIR *dir = ::opendir(TTY_CLASS_DIR);
    if (dir == nullptr) return false;
    char usb_dir[PATH_SIZE];
    while (const dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (name[0] == '.' || std::strlen(name) >= TTY_NAME_SIZE) continue;
        if (table->count == MAX_USB_TTYS) break;
        if (!usb_device_of_tty(name, usb_dir)) continue;
        // Insertion keeps the table sorted; it holds a handful of names.
        int at = table->count;
        while (at > 0 && natural_compare(table->names[at - 1], name) > 0) {
            std::memcpy(table->names[at], table->names[at - 1], TTY_NAME_SIZE);
            --at;
        }
        std::memcpy(table->names[at], name, std::strlen(name) + 1);  // fits: tested above
        ++table->count;
    }
    ::closedir(dir);
    return true;
}

enum class PortCheck { not_sat, sat, fails_hardware_test };

// Steps 1 to 3 of the walk of SAT ports for one tty. The tty's sysfs entry
// stands for the device's registry key: a tty whose entry does not lead to
// its USB device has been passed over already.
PortCheck check_sat_port(const char *tty) {
    char usb_dir[PATH_SIZE];
    if (!usb_device_of_tty(tty, usb_dir)) return PortCheck::not_sat;
    char instance_id[INSTANCE_ID_SIZE];
    if (!device_identifier(usb_dir, instance_id, sizeof instance_id)) return PortCheck::not_sat;
    if (std::strstr(instance_id, SAT_ID) == nullptr) return PortCheck::not_sat;
    char hardware_ids[HARDWARE_ID_SIZE];
    if (hardware_identifiers(usb_dir, hardware_ids, sizeof hardware_ids) && !passes_hardware_test(hardware_ids)) {
        return PortCheck::fails_hardware_test;
    }
    return PortCheck::sat;
}

// A SAT is on the USB bus: the first device there whose identifier names
// the vendor and whose first hardware identifier names the SAT.
bool sat_on_usb_bus() {
    DIR *dir = ::opendir(USB_DEVICES_DIR);
    if (dir == nullptr) return false;
    bool found = false;
    char usb_dir[PATH_SIZE];
    char device_id[DEVICE_ID_SIZE];
    char description[DESCRIPTION_SIZE];
    char hardware_ids[HARDWARE_ID_SIZE];
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        if (!format_text(usb_dir, sizeof usb_dir, "%s/%s", USB_DEVICES_DIR, entry->d_name)) continue;
        if (!device_identifier(usb_dir, device_id, sizeof device_id)) continue;
        if (std::strstr(device_id, SAT_VENDOR) == nullptr) continue;
        if (!device_description(usb_dir, description, sizeof description)) continue;
        if (!hardware_identifiers(usb_dir, hardware_ids, sizeof hardware_ids)) continue;
        if (passes_hardware_test(hardware_ids)) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

char port_list[PORT_LIST_SIZE];

constexpr const char NOT_FOUND_MESSAGE[] = "ZIDUVE n\xEF\xBF\xBDo encontrou um SAT ORVAK no barramento USB...!\n";

}  // namespace

// ---- Port I/O ------------------------------------------------------------

serial_handle open_serial(const char *name) {
    if (name == nullptr) return nullptr;
    // A name that begins with "/" is a path; any other is a node under /dev.
    char path[PORT_NAME_MAX + 8] = {};
    const char *prefix = name[0] == '/' ? "" : "/dev/";
    std::snprintf(path, sizeof path, "%s%.*s", prefix, static_cast<int>(PORT_NAME_MAX), name);

    // Non-blocking, so that the open does not wait for a carrier and every
    // later wait is one of our own polls.
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // TIOCEXCL keeps other openers out but not root; the lock stops a second
    // open by anyone who takes it too, this library included.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    SerialPort *port = take_slot(fd);
    if (port == nullptr) {
        ::close(fd);
        return nullptr;
    }
    ::ioctl(fd, TIOCEXCL);

    if (!set_line(fd)) {
        std::fputs("SetCommState Error", stderr);
        close_serial(port);
        return nullptr;
    }
    // A pseudo-terminal has no modem lines and refuses this; that is fine.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, TIOCMBIS, &lines);

    purge_serial(port);
    return port;
}

int32_t close_serial(serial_handle handle) {
    if (handle == nullptr) return 1;
    const int fd = handle->fd;
    ::ioctl(fd, TIOCNXCL);
    release_slot(handle);
    return ::close(fd) == 0 ? 1 : 0;
}

void purge_serial(serial_handle handle) {
    if (handle == nullptr) return;
    if (tcflush(handle->fd, TCIFLUSH) != 0) log_event(TAG_LIB, LEVEL_ERRO, "%s", "PurgeComm error");
    if (!drain_output(handle->fd)) log_event(TAG_LIB, LEVEL_ERRO, "%s", "FlushFileBuffers error");
}

uint32_t read_serial_block(uint8_t *buffer, serial_handle handle, uint32_t count, int32_t *budget) {
    // Whole seconds of the monotonic clock, counted as the calendar clock
    // would count them.
    const time_t start = monotonic_now().tv_sec;
    if (handle == nullptr || budget == nullptr || buffer == nullptr) return 0;
    if (count == 0 || *budget <= 0) return 0;
    uint32_t total = 0;
    for (;;) {
        total += read_call(handle->fd, buffer + total, count - total);
        const time_t elapsed = monotonic_now().tv_sec - start;
        if (total == count || *budget <= elapsed) {
            *budget -= static_cast<int32_t>(elapsed);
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
        uint32_t written = 0;
        if (write_call(handle->fd, data + total, chunk, &written) == WriteOutcome::ok) {
            total += written;
            continue;
        }
        // A call that took nothing counts here too, so a device that never
        // reads ends the block after five such calls.
        if (failures > 3) return -1;
        ++failures;
    }
    return static_cast<int32_t>(total);
}

// ---- Discovery -------------------------------------------------------------

const char *list_serial() {
    port_list[0] = '\0';
    static TtyTable ttys;
    if (!collect_usb_ttys(&ttys)) return port_list;
    std::size_t len = 0;
    char port_name[LIST_PORT_NAME_SIZE];
    for (int i = 0; i < ttys.count; ++i) {
        if (check_sat_port(ttys.names[i]) != PortCheck::sat) continue;
        if (!format_text(port_name, sizeof port_name, "/dev/%s", ttys.names[i])) continue;
        // A name that would take the list past its room is left out whole.
        const std::size_t name_len = std::strlen(port_name);
        const std::size_t needed = (len == 0 ? 0 : 1) + name_len;
        if (len + needed > PORT_LIST_SIZE - 1) continue;
        if (len != 0) port_list[len++] = ';';
        std::memcpy(port_list + len, port_name, name_len + 1);
        len += name_len;
    }
    return port_list;
}

int32_t find_serial(char *name) {
    if (name == nullptr) return -1;
    if (!sat_on_usb_bus()) return -1;
    static TtyTable ttys;
    if (!collect_usb_ttys(&ttys)) return -1;
    for (int i = 0; i < ttys.count; ++i) {
        const PortCheck check = check_sat_port(ttys.names[i]);
        if (check == PortCheck::not_sat) continue;
        if (check == PortCheck::fails_hardware_test) {
            std::fwrite(NOT_FOUND_MESSAGE, 1, sizeof NOT_FOUND_MESSAGE - 1, stderr);
            return -1;
        }
        char port_name[FIND_NAME_SIZE];
        if (!format_text(port_name, sizeof port_name, "/dev/%s", ttys.names[i])) continue;
        std::memcpy(name, port_name, std::strlen(port_name) + 1);
        serial_handle port = open_serial(name);
        if (port != nullptr) {
            close_serial(port);
            return 0;
        }
    }
    return 0;
}

}  // namespace ziduve
