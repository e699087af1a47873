/*
 * Provides both ends of a pseudo-terminal line for timing frame exchanges. A Responder thread
 * reads one request at a time from the master, using only its length field, and writes back the
 * frame last given to answer_with; HostPort opens the slave by its path and sends and receives
 * frames directly. All descriptors are non-blocking, so each transfer loops over short reads or
 * writes and polls in between. The Responder polls in short steps to notice its stop flag, while
 * HostPort aborts after a fixed limit.
 */
#include "responder.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ziduve::bench {

namespace {

[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "benchmark: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

// No wait of a benchmark exchange comes near this; reaching it means the
// other end stopped.
constexpr int IO_LIMIT_MS = 10000;

// Returns once poll reports an event. An interrupted poll starts again with the full limit, so the
// bound holds for each wait, not for a whole transfer.
void wait_for(int fd, short events) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, IO_LIMIT_MS);
        if (r > 0) return;
        if (r == 0) {
            errno = ETIMEDOUT;
            die("host port");
        }
        if (errno != EINTR) die("poll");
    }
}

void make_raw(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) die("tcgetattr");
    ::cfmakeraw(&t);
    t.c_cflag |= CREAD | CLOCAL;
    // Must follow cfmakeraw, which may set these itself. With both at 0 a read returns at once
    // with whatever is there, and the waiting is left to poll.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) die("tcsetattr");
}

}  // namespace

// ---- Responder -------------------------------------------------------------

Responder::Responder() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave cannot be opened until the master has been granted and unlocked, hence the order
    // before the open below.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) die("posix_openpt");
    const char *name = ::ptsname(master_);
    if (name == nullptr) die("ptsname");
    path_ = name;
    // On Linux a master read fails with EIO while no slave is open, and move_all would abort on
    // that. This descriptor prevents it between two users of the port.
    keep_slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (keep_slave_ < 0) die(path_.c_str());
    make_raw(keep_slave_);
    if (::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK) != 0) die("fcntl");
    // Started last, because serve uses the master at once and relies on its being non-blocking.
    thread_ = std::thread([this] { serve(); });
}

Responder::~Responder() {
    // The flag is seen when a 50 ms poll runs out with nothing to do. The join comes before the
    // closes, so the thread never works on a closed descriptor.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (keep_slave_ >= 0) ::close(keep_slave_);
    if (master_ >= 0) ::close(master_);
}

void Responder::answer_with(std::string reply_frame) {
    auto reply = std::make_shared<const std::string>(std::move(reply_frame));
    // The lock covers only the pointer swap. serve takes its own reference, so a frame being
    // written stays alive after it is replaced.
    const std::lock_guard<std::mutex> hold(reply_lock_);
    reply_ = std::move(reply);
}

namespace {

// Moves n bytes by `step` (a read or a write of the master at an offset),
// polling for `events` while the line is not ready. False when `stop` is
// set while waiting.
template <class Step>
bool move_all(int master, const std::atomic<bool> &stop, short events, const char *what, std::size_t n, Step step) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = step(done);
        if (r > 0) {
            done += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN) die(what);
        pollfd p{master, events, 0};
        // stop is looked at only when a poll times out, not while bytes keep flowing. A failed
        // poll also ends this inner loop, and step is simply tried again.
        while (::poll(&p, 1, 50) == 0) {
            if (stop) return false;
        }
    }
    return true;
}

}  // namespace

bool Responder::read_exact(uint8_t *out, std::size_t n) {
    return move_all(master_, stop_, POLLIN, "responder read", n,
                    [&](std::size_t got) { return ::read(master_, out + got, n - got); });
}

bool Responder::write_all(const uint8_t *bytes, std::size_t n) {
    return move_all(master_, stop_, POLLOUT, "responder write", n,
                    [&](std::size_t put) { return ::write(master_, bytes + put, n - put); });
}

void Responder::serve() {
    constexpr std::size_t HEADER = 8;
    for (;;) {
        uint8_t header[HEADER];
        if (!read_exact(header, HEADER)) return;
        // The length is little-endian: bytes 34 12 00 00 in hexadecimal give 4660, so 4661 more
        // bytes are read, the body and one trailing byte. Reading them all leaves the next header
        // at the front of the line.
        const std::size_t length = std::size_t(header[4]) | std::size_t(header[5]) << 8 | std::size_t(header[6]) << 16 |
                                   std::size_t(header[7]) << 24;
        // Grows and never shrinks, so repeated requests of one size allocate nothing after the
        // first.
        if (request_.size() < length + 1) request_.resize(length + 1);
        if (!read_exact(request_.data(), length + 1)) return;
        std::shared_ptr<const std::string> reply;
        {
            const std::lock_guard<std::mutex> hold(reply_lock_);
            reply = reply_;
        }
        // A request that arrives before the first answer_with is consumed and gets no reply.
        if (reply == nullptr) continue;
        if (!write_all(reinterpret_cast<const uint8_t *>(reply->data()), reply->size())) return;
    }
}

// ---- Host port ---------------------------------------------------------------

HostPort::HostPort(const std::string &path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) die(path.c_str());
    make_raw(fd_);
    ::tcflush(fd_, TCIFLUSH);
}

HostPort::~HostPort() {
    if (fd_ >= 0) ::close(fd_);
}

void HostPort::write_all(const uint8_t *bytes, std::size_t n, std::size_t chunk) {
    std::size_t done = 0;
    while (done < n) {
        // With n = 2500 and chunk = 1024 the calls carry 1024, 1024 and 452 bytes. After a short
        // write the size is worked out afresh from where it stopped. chunk must be above 0, as a
        // write of nothing ends in die.
        const std::size_t size = n - done < chunk ? n - done : chunk;
        const ssize_t r = ::write(fd_, bytes + done, size);
        if (r > 0) {
            done += static_cast<std::size_t>(r);
        } else if (r < 0 && errno == EAGAIN) {
            wait_for(fd_, POLLOUT);
        } else if (!(r < 0 && errno == EINTR)) {
            die("write");
        }
    }
}

void HostPort::read_exact(uint8_t *out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd_, out + got, n - got);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r == 0 || errno == EAGAIN) {
            // A raw tty with neither VMIN nor VTIME reports "nothing yet"
            // as 0 bytes.
            wait_for(fd_, POLLIN);
        } else if (!(r < 0 && errno == EINTR)) {
            die("read");
        }
    }
}

// A single byte left over aborts the program, so the previous reply must have been read to its
// end, checksum included, before this is called.
void HostPort::discard_stale_input() {
    int queued = 0;
    // The count is what the discard cannot leave out; an empty queue needs
    // no flush, and a full one here means the arms share stale bytes.
    if (::ioctl(fd_, TIOCINQ, &queued) != 0 || queued != 0) die("stale input");
}

std::size_t HostPort::read_reply(uint8_t *area, std::size_t room) {
    constexpr std::size_t HEADER = 13;
    read_exact(area, HEADER);
    const std::size_t body = std::size_t(area[9]) | std::size_t(area[10]) << 8 | std::size_t(area[11]) << 16 |
                             std::size_t(area[12]) << 24;
    // The header is already in area here, so room must be at least 13 in any case. A body of 100
    // bytes needs 114: header, body and checksum.
    if (HEADER + body + 1 > room) {
        errno = EMSGSIZE;
        die("reply frame");
    }
    read_exact(area + HEADER, body + 1);
    return body;
}

}  // namespace ziduve::bench
