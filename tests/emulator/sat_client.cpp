/*
 * Plays the host's end of the serial line: it frames data with the library's own encoder, writes
 * it, and takes the reply frame apart itself. exchange is the whole path: it numbers the request,
 * sends it through frame and send_raw, and has read_frame collect header and body with read_bytes.
 * The descriptor is non-blocking, so all waiting is done in poll under a time limit. read_frame
 * hands back even a damaged or foreign frame for tests to inspect, while exchange throws on one.
 * The remaining functions read files and check reply contents.
 */
#include "sat_client.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "protocolo/protocolo.h"

namespace sat_test {

namespace {

using Clock = std::chrono::steady_clock;

// Needs four bytes from at onwards, least significant first: 10 01 00 00 gives 272.
uint32_t le32(const std::string &s, std::size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

}  // namespace

Client::Client(const std::string &path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
    termios t{};
    // Raw mode keeps the terminal layer from echoing or translating bytes of the binary frames. A
    // path that is not a terminal is left as it is.
    if (tcgetattr(fd_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
    }
}

Client::~Client() {
    if (fd_ >= 0) ::close(fd_);
}

std::string Client::frame(std::string_view data, uint8_t seq) {
    auto record = std::make_unique<ziduve::FrameRecord>();
    record->seq = seq;
    record->request.length = static_cast<uint32_t>(data.size());
    // The caller keeps data within the record's request buffer; the length is not compared here.
    std::memcpy(record->request.data, data.data(), data.size());
    // Leaves nine bytes for the framing around the data; encode returns the length really used and
    // the string is cut to it.
    std::string out(data.size() + 9, '\0');
    const int32_t n = ziduve::encode(record.get(), reinterpret_cast<uint8_t *>(out.data()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

void Client::send(std::string_view data, uint8_t seq) { send_raw(frame(data, seq)); }

// Takes any bytes, so a test can also send broken or partial frames. A write may accept only a
// part, and the loop goes on from there.
void Client::send_raw(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The line takes nothing more for now, so wait for room. The two seconds apply to each
            // wait, not to the whole transfer.
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 2000) == 0) throw std::runtime_error("write timed out");
        } else {
            throw std::system_error(errno, std::generic_category(), "write");
        }
    }
}

// Returns fewer than n bytes after a timeout, a hang-up or an error, without throwing; callers
// compare the size.
std::string Client::read_bytes(std::size_t n, std::chrono::milliseconds timeout) {
    std::string out;
    // Fixed once, so bytes trickling in cannot extend the wait.
    const auto end = Clock::now() + timeout;
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        if (!(p.revents & POLLIN)) break;  // hang-up without data
        char buffer[65536];
        // Never reads past n, which leaves the bytes of a following frame on the line.
        const ssize_t r = ::read(fd_, buffer, std::min(sizeof buffer, n - out.size()));
        if (r <= 0) {
            if (r < 0 && errno == EAGAIN) continue;
            break;
        }
        out.append(buffer, static_cast<std::size_t>(r));
    }
    return out;
}

std::optional<ReplyFrame> Client::read_frame(std::chrono::milliseconds timeout) {
    ReplyFrame f;
    // The header has the type at 0, the sequence number at 1 and the body length at 9 to 12.
    f.header = read_bytes(13, timeout);
    if (f.header.size() != 13) return std::nullopt;
    f.type = static_cast<uint8_t>(f.header[0]);
    f.seq = static_cast<uint8_t>(f.header[1]);
    f.length = le32(f.header, 9);
    // For another type the length is not trusted to describe a body, and nothing more is read.
    if (f.type != ziduve::FRAME_SOH) return f;
    // One byte more than the body, for the checksum behind it. This read gets the full timeout
    // again.
    const std::string rest = read_bytes(std::size_t(f.length) + 1, timeout);
    if (rest.size() != std::size_t(f.length) + 1) {
        f.body = rest;
        return f;
    }
    f.body = rest.substr(0, f.length);
    // The sum covers header bytes 1 to 12, leaving out the type, then the body: the inner call's
    // result is the starting value of the outer one.
    const uint8_t sum = ziduve::checksum8(
        reinterpret_cast<const uint8_t *>(f.body.data()), f.body.size(),
        ziduve::checksum8(reinterpret_cast<const uint8_t *>(f.header.data() + 1), 12));
    f.checksum_ok = sum == static_cast<uint8_t>(rest.back());
    return f;
}

std::string Client::exchange(std::string_view data, std::chrono::milliseconds timeout) {
    const uint8_t seq = next_seq_++;
    send(data, seq);
    const auto f = read_frame(timeout);
    if (!f) throw std::runtime_error("no reply to " + std::string(data.substr(0, 60)));
    // The reply must repeat the request's sequence number, so a late answer to an earlier request
    // is not taken for this one.
    if (f->type != ziduve::FRAME_SOH || !f->checksum_ok || f->seq != seq)
        throw std::runtime_error("bad reply frame to " + std::string(data.substr(0, 60)));
    return f->body;
}

// False after a quiet timeout or when data is waiting; in the latter case one byte is consumed.
bool Client::hung_up(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR)) return true;
    char c;
    const ssize_t r = ::read(fd_, &c, 1);
    // A terminal whose other end has closed can report it as end of file or as EIO, even when poll
    // showed only readable data.
    return r == 0 || (r < 0 && errno == EIO);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::optional<std::string> base64_decode(std::string_view text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4) return std::nullopt;
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '=') {
            if (i + 2 < text.size()) return std::nullopt;
            break;
        }
        const auto v = alphabet.find(text[i]);
        if (v == std::string::npos) return std::nullopt;
        bits = bits << 6 | static_cast<uint32_t>(v);
        // Four characters make 24 bits, hence three bytes: "TWFu" becomes "Man".
        if (++count == 4) {
            out += char(bits >> 16);
            out += char(bits >> 8 & 0xFF);
            out += char(bits & 0xFF);
            bits = 0;
            count = 0;
        }
    }
    if (count == 3) {
        out += char(bits >> 10);
        out += char(bits >> 2 & 0xFF);
    } else if (count == 2) {
        out += char(bits >> 4);
    } else if (count == 1) {
        return std::nullopt;
    }
    return out;
}

int key_check_digit(std::string_view digits) {
    int sum = 0;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // The ninth digit from the right starts again at weight 2.
        const int weight = 2 + static_cast<int>(i % 8);  // 2..9 from the right
        sum += (digits[digits.size() - 1 - i] - '0') * weight;
    }
    const int r = sum % 11;
    // Remainders 0 and 1 would give 11 and 10, which are not single digits, so both map to 0.
    return (r == 0 || r == 1) ? 0 : 11 - r;
}

}  // namespace sat_test
