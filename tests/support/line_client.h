// The host's side of the serial line, for tests that talk to the device
// emulator byte by byte: writes request frames (wire.h) and reads reply
// frames, apart from the library's codec.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ziduve::test {

// How long a reply that must come may take. Generous: an activation makes an
// RSA key pair, which under the sanitizers on a busy machine takes seconds;
// only a failing test ever waits it out.
inline constexpr std::chrono::milliseconds REPLY_WAIT = std::chrono::seconds(30);

struct ReplyFrame {
    std::string header;  // the 13 header bytes
    std::string body;
    uint8_t type = 0;
    uint8_t seq = 0;
    uint32_t length = 0;  // as declared
    bool checksum_ok = false;
};

// The line opened raw at path; a line that does not open throws.
class LineClient {
public:
    explicit LineClient(const std::string &path);
    ~LineClient();
    LineClient(const LineClient &) = delete;
    LineClient &operator=(const LineClient &) = delete;

    // Writes request_frame(seq, data).
    void send(std::string_view data, uint8_t seq = 0);
    void send_raw(std::string_view bytes);

    // Up to n bytes, as many as arrive within the timeout.
    std::string read_bytes(std::size_t n, std::chrono::milliseconds timeout);
    // One reply frame: the 13-byte header, then for a data frame its body
    // and checksum; nullopt when the header does not come in time.
    std::optional<ReplyFrame> read_frame(std::chrono::milliseconds timeout = REPLY_WAIT);
    // Sends a request and returns the body of the data frame that answers
    // it; throws when none comes, or a bad one.
    std::string exchange(std::string_view data, std::chrono::milliseconds timeout = REPLY_WAIT);
    // True when the line reports a hang-up (EOF, EIO or POLLHUP) within the timeout.
    bool hung_up(std::chrono::milliseconds timeout);

    int fd() const { return fd_; }

private:
    int fd_ = -1;
    uint8_t next_seq_ = 0;
};

}  // namespace ziduve::test
