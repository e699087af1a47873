// The serial primitives on Linux: termios ports opened by device path, polls
// for the timing of single reads and writes, devices found through sysfs.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "serial/serial.h"
#include "serial/serial_platform.h"

namespace ziduve {

namespace {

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
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {}
}

int fd_of(platform::native_port port) { return static_cast<int>(port); }

// ---- Line settings -------------------------------------------------------

constexpr long READ_TOTAL_MS = 100;    // a read call returns after this in all
constexpr long READ_INTERVAL_MS = 50;  // or after this much silence following a byte
constexpr long WRITE_PER_BYTE_MS = 1;
constexpr long WRITE_CONSTANT_MS = 500;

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

// Errors of a line whose device has gone.
bool is_hang_up_error(int error) { return error == EIO || error == ENXIO || error == ENODEV || error == EPIPE; }

// ---- sysfs ---------------------------------------------------------------

constexpr unsigned SAT_VENDOR_ID = 0x0525;
constexpr unsigned SAT_PRODUCT_ID = 0xA4A7;

constexpr std::size_t PATH_SIZE = 4096;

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

// The USB numbers of the device in a sysfs directory; false when it has none.
bool usb_numbers(const char *dir, unsigned *vendor, unsigned *product) {
    return read_hex16(dir, "idVendor", vendor) && read_hex16(dir, "idProduct", product);
}

bool is_sat(unsigned vendor, unsigned product) { return vendor == SAT_VENDOR_ID && product == SAT_PRODUCT_ID; }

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

// The USB numbers of the device above the tty of that name (the first one
// that has them); false for a tty that is not on USB.
bool usb_device_of_tty(const char *tty, unsigned *vendor, unsigned *product) {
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
        if (usb_numbers(path, vendor, product)) return true;
    }
    return false;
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

// The ttys that sit on a SAT, sorted; ttys past the table's room are left
// out (far more than any host has attached).
constexpr int MAX_SAT_TTYS = 128;
constexpr std::size_t TTY_NAME_SIZE = 64;

struct TtyTable {
    int count;
    char names[MAX_SAT_TTYS][TTY_NAME_SIZE];
};

bool collect_sat_ttys(TtyTable *table) {
    table->count = 0;
    DIR *dir = ::opendir(TTY_CLASS_DIR);
    if (dir == nullptr) return false;
    while (const dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (name[0] == '.' || std::strlen(name) >= TTY_NAME_SIZE) continue;
        if (table->count == MAX_SAT_TTYS) break;
        unsigned vendor = 0;
        unsigned product = 0;
        if (!usb_device_of_tty(name, &vendor, &product) || !is_sat(vendor, product)) continue;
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

}  // namespace

// ---- Primitives ------------------------------------------------------------

OpenResult platform::open_port(const char *name, native_port *port) {
    // A name that begins with "/" is a path; any other is a node under /dev.
    char path[PORT_NAME_MAX + 8] = {};
    const char *prefix = name[0] == '/' ? "" : "/dev/";
    std::snprintf(path, sizeof path, "%s%.*s", prefix, static_cast<int>(PORT_NAME_MAX), name);

    // Non-blocking, so that the open does not wait for a carrier and every
    // later wait is one of our own polls.
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == EBUSY ? OpenResult::in_use : OpenResult::failed;
    // TIOCEXCL keeps other openers out but not root; the lock stops a second
    // open by anyone who takes it too, this library included.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(fd);
        return held ? OpenResult::in_use : OpenResult::failed;
    }
    ::ioctl(fd, TIOCEXCL);

    if (!set_line(fd)) {
        std::fputs("SetCommState Error", stderr);
        close_port(fd);
        return OpenResult::failed;
    }
    // A pseudo-terminal has no modem lines and refuses this; that is fine.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, TIOCMBIS, &lines);
    *port = fd;
    return OpenResult::opened;
}

bool platform::close_port(native_port port) {
    const int fd = fd_of(port);
    ::ioctl(fd, TIOCNXCL);
    return ::close(fd) == 0;
}

// A raw line (VMIN 0, VTIME 0) reads 0 bytes when nothing is pending, just
// as a hung-up one does; only a line that poll has just called readable and
// that still gives nothing is taken for gone.
platform::Transfer platform::read_call(native_port port, uint8_t *out, uint32_t n) {
    const int fd = fd_of(port);
    const timespec total_deadline = add_ms(monotonic_now(), READ_TOTAL_MS);
    uint32_t got = 0;
    timespec last_byte{};
    bool polled_readable = false;
    // A dead line delivers nothing but still takes the whole call.
    const auto dead = [&](bool hung_up) {
        sleep_until(total_deadline);
        return Transfer{got, hung_up};
    };
    for (;;) {
        const ssize_t r = ::read(fd, out + got, n - got);
        if (r > 0) {
            got += static_cast<uint32_t>(r);
            last_byte = monotonic_now();
            polled_readable = false;
            if (got == n) return {got, false};
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        const bool nothing_pending = r == 0 || errno == EAGAIN || errno == EWOULDBLOCK;
        if (!nothing_pending) return dead(is_hang_up_error(errno));
        if (polled_readable) return dead(r == 0);  // readable yet empty: end of file
        timespec deadline = total_deadline;
        if (got > 0) {
            const timespec interval_deadline = add_ms(last_byte, READ_INTERVAL_MS);
            if (before(interval_deadline, deadline)) deadline = interval_deadline;
        }
        const int wait_ms = ms_until(deadline);
        if (wait_ms == 0) return {got, false};
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait_ms);
        if (ready < 0 && errno != EINTR) return dead(false);
        if (ready > 0 && (p.revents & POLLIN) == 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            return dead((p.revents & (POLLHUP | POLLERR)) != 0);
        polled_readable = ready > 0 && (p.revents & POLLIN) != 0;
    }
}

// A call that runs out of time having taken some bytes succeeds with that
// count; one that took none, or that hit an error, has failed.
platform::Transfer platform::write_call(native_port port, const uint8_t *data, uint32_t n) {
    const int fd = fd_of(port);
    const timespec deadline = add_ms(monotonic_now(), WRITE_CONSTANT_MS + WRITE_PER_BYTE_MS * static_cast<long>(n));
    uint32_t put = 0;
    bool hung_up = false;
    while (put < n) {
        const ssize_t r = ::write(fd, data + put, n - put);
        if (r > 0) {
            put += static_cast<uint32_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            hung_up = is_hang_up_error(errno);
            break;
        }
        const int wait_ms = ms_until(deadline);
        if (wait_ms == 0) break;
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, wait_ms);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && (p.revents & POLLOUT) == 0) {
            hung_up = (p.revents & (POLLHUP | POLLERR)) != 0;
            break;
        }
    }
    return {put, hung_up};
}

bool platform::discard_input(native_port port, uint32_t *discarded) {
    const int fd = fd_of(port);
    int queued = 0;
    const bool counted = ::ioctl(fd, TIOCINQ, &queued) == 0;
    *discarded = counted && queued > 0 ? static_cast<uint32_t>(queued) : 0;
    if (counted && queued <= 0) return true;  // an empty queue costs no flush
    return tcflush(fd, TCIFLUSH) == 0;
}

platform::QueueState platform::output_queued(native_port port, uint32_t *bytes) {
    int queued = 0;
    if (::ioctl(fd_of(port), TIOCOUTQ, &queued) != 0)
        return errno == ENOTTY || errno == EINVAL ? QueueState::not_reported : QueueState::failed;
    *bytes = queued > 0 ? static_cast<uint32_t>(queued) : 0;
    return QueueState::known;
}

int64_t platform::monotonic_ms() {
    const timespec now = monotonic_now();
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / NS_PER_MS;
}

void platform::sleep_ms(uint32_t ms) { sleep_until(add_ms(monotonic_now(), static_cast<long>(ms))); }

bool platform::sat_on_usb_bus() {
    DIR *dir = ::opendir(USB_DEVICES_DIR);
    if (dir == nullptr) return false;
    bool found = false;
    char usb_dir[PATH_SIZE];
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        if (!format_text(usb_dir, sizeof usb_dir, "%s/%s", USB_DEVICES_DIR, entry->d_name)) continue;
        unsigned vendor = 0;
        unsigned product = 0;
        if (usb_numbers(usb_dir, &vendor, &product) && is_sat(vendor, product)) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// Linux knows a port's device by its numbers alone, so no SAT port can end
// a search here: the purpose does not matter.
platform::WalkEnd platform::walk_sat_ports(WalkPurpose, PortVisitor visit, void *context) {
    static TtyTable ttys;
    if (!collect_sat_ttys(&ttys)) return WalkEnd::unavailable;
    char name[TTY_NAME_SIZE + 8];
    for (int i = 0; i < ttys.count; ++i) {
        std::snprintf(name, sizeof name, "/dev/%s", ttys.names[i]);
        if (!visit(name, context)) return WalkEnd::stopped;
    }
    return WalkEnd::finished;
}

int32_t process_id() { return static_cast<int32_t>(getpid()); }

}  // namespace ziduve
