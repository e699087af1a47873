/*
 * Plays the host over a non-blocking descriptor, with poll doing the waiting. exchange() is the
 * full round trip: it numbers a request, send() frames it, send_raw() writes it out, and
 * read_frame() builds the answer from read_bytes(). Reading tells of a shortfall by what it
 * returns, while writing and exchange() throw.
 */
#include "line_client.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "wire.h"

namespace ziduve::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t DATA_FRAME = 0x01;

// Takes the highest byte first, so the bytes 05 01 00 00 give 0x105, that is 261. The cast keeps a
// byte of 0x80 or more from being sign-extended over the rest.
uint32_t le32_at(const std::string &s, std::size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

}  // namespace

LineClient::LineClient(const std::string &path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
    termios t{};
    // Raw mode keeps the terminal layer from echoing or translating the bytes of a binary frame.
    // Where tcgetattr fails, the descriptor is used as it is.
    if (tcgetattr(fd_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
    }
}

LineClient::~LineClient() {
    if (fd_ >= 0) ::close(fd_);
}

void LineClient::send(std::string_view data, uint8_t seq) { send_raw(request_frame(seq, data)); }

void LineClient::send_raw(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The two seconds bound one stall, not the whole write. An interrupted poll returns -1
            // and just leads to another write.
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 2000) == 0) throw std::runtime_error("write timed out");
        } else {
            throw std::system_error(errno, std::generic_category(), "write");
        }
    }
}

std::string LineClient::read_bytes(std::size_t n, std::chrono::milliseconds timeout) {
    std::string out;
    // The deadline is fixed once, so bytes that trickle in do not prolong the wait.
    const auto end = Clock::now() + timeout;
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        if (!(p.revents & POLLIN)) break;  // hang-up without data
        char buffer[65536];
        // Never asks for more than is still wanted, which leaves the start of a following frame on
        // the line.
        const ssize_t r = ::read(fd_, buffer, std::min(sizeof buffer, n - out.size()));
        if (r <= 0) {
            if (r < 0 && errno == EAGAIN) continue;
            break;
        }
        out.append(buffer, static_cast<std::size_t>(r));
    }
    return out;
}

std::optional<ReplyFrame> LineClient::read_frame(std::chrono::milliseconds timeout) {
    ReplyFrame f;
    // The timeout holds for the header and for the rest separately, so a data frame may take up to
    // twice as long.
    f.header = read_bytes(13, timeout);
    if (f.header.size() != 13) return std::nullopt;
    f.type = static_cast<uint8_t>(f.header[0]);
    f.seq = static_cast<uint8_t>(f.header[1]);
    f.length = le32_at(f.header, 9);
    if (f.type != DATA_FRAME) return f;
    const std::string rest = read_bytes(std::size_t(f.length) + 1, timeout);
    if (rest.size() != std::size_t(f.length) + 1) {
        // A frame cut short is still returned, with what came of it and checksum_ok false, so a
        // test can look at it.
        f.body = rest;
        return f;
    }
    f.body = rest.substr(0, f.length);
    f.checksum_ok = frame_sum(f.header + f.body) == static_cast<uint8_t>(rest.back());
    return f;
}

std::string LineClient::exchange(std::string_view data, std::chrono::milliseconds timeout) {
    // The number wraps from 255 to 0 with its type; the reply must carry the same one.
    const uint8_t seq = next_seq_++;
    send(data, seq);
    const auto f = read_frame(timeout);
    if (!f) throw std::runtime_error("no reply to " + std::string(data.substr(0, 60)));
    if (f->type != DATA_FRAME || !f->checksum_ok || f->seq != seq)
        throw std::runtime_error("bad reply frame to " + std::string(data.substr(0, 60)));
    return f->body;
}

bool LineClient::hung_up(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR)) return true;
    // The probe consumes a byte if one is waiting, so it must not be used while a reply is still
    // to be read.
    char c;
    const ssize_t r = ::read(fd_, &c, 1);
    return r == 0 || (r < 0 && errno == EIO);
}

}  // namespace ziduve::test
