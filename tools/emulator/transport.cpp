/*
 * Opens the device's end of a serial line, either a real tty or the master of a new
 * pseudo-terminal, and publishes a path through a symlink. A pseudo-terminal may get another path
 * at each connect(), so the link has to be pointed again afterwards. Failures in opening or
 * linking become std::system_error built from errno, which is why the cleanup paths save errno
 * before they close or unlink anything.
 */
#include "transport.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

namespace ziduve::emu {

namespace {

[[noreturn]] void fail(const std::string &what) { throw std::system_error(errno, std::generic_category(), what); }

// Every byte passes unchanged both ways: no echo, no translation, no line
// editing, no flow control characters.
bool make_raw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    // CLOCAL ignores the modem control lines, so a missing carrier does not matter; CREAD enables
    // the receiver.
    t.c_cflag |= CLOCAL | CREAD;
    // With VMIN and VTIME both 0 a read returns at once with whatever has arrived.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

Line::Line(std::string tty) : tty_(std::move(tty)) {}

Line::~Line() { hang_up(); }

void Line::connect() {
    hang_up();
    if (!is_pty()) {
        const int fd = ::open(tty_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) fail("não foi possível abrir " + tty_);
        if (!make_raw(fd)) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            fail("não foi possível pôr " + tty_ + " em modo bruto");
        }
        fd_ = fd;
        path_ = tty_;
        return;
    }
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0) fail("não foi possível criar um pseudoterminal (posix_openpt)");
    char name[PATH_MAX];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        const int saved = errno;
        ::close(master);
        errno = saved;
        fail("não foi possível preparar o pseudoterminal");
    }
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0 || !make_raw(slave) || !make_raw(master)) {
        const int saved = errno;
        if (slave >= 0) ::close(slave);
        ::close(master);
        errno = saved;
        fail(std::string("não foi possível abrir ") + name);
    }
    fd_ = master;
    slave_fd_ = slave;
    path_ = name;
}

// The slave's input queue holds what the master wrote and the host has not read. A tty leaves
// slave_fd_ at -1, hence 0.
int Line::unread_by_host() const {
    int n = 0;
    if (slave_fd_ < 0 || ::ioctl(slave_fd_, TIOCINQ, &n) != 0) return 0;
    return n;
}

int Line::unread_by_device() const {
    int n = 0;
    if (fd_ < 0 || ::ioctl(fd_, TIOCINQ, &n) != 0) return 0;
    return n;
}

// Resetting both descriptors lets connect() and the destructor call this on a line already closed.
// path_ keeps its last value.
void Line::hang_up() {
    if (fd_ >= 0) ::close(fd_);
    if (slave_fd_ >= 0) ::close(slave_fd_);
    fd_ = slave_fd_ = -1;
}

// symlink() cannot replace an existing name, so the link is made beside path_ and renamed over it;
// a leftover ".new" is unlinked first. target_ changes only after success.
void PortLink::point_at(const std::string &target) {
    const std::string temp = path_ + ".new";
    ::unlink(temp.c_str());
    if (::symlink(target.c_str(), temp.c_str()) != 0) fail("não foi possível criar o link " + temp);
    if (::rename(temp.c_str(), path_.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        fail("não foi possível criar o link " + path_);
    }
    target_ = target;
}

void PortLink::remove() {
    if (target_.empty()) return;
    char now[PATH_MAX];
    // readlink() does not terminate its result, so the length n bounds the comparison. A link that
    // now points elsewhere is left alone.
    const ssize_t n = ::readlink(path_.c_str(), now, sizeof now - 1);
    if (n >= 0 && std::string(now, static_cast<std::size_t>(n)) == target_) ::unlink(path_.c_str());
    target_.clear();
}

}  // namespace ziduve::emu
