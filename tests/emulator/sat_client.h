// The host's side of the serial line, for tests of the device emulator:
// frames requests with the library's codec and reads reply frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fields.h"

namespace sat_test {

using namespace std::chrono_literals;

// How long a reply that must come may take. Generous: an activation makes an
// RSA key pair, which under the sanitizers on a busy machine takes seconds;
// only a failing test ever waits it out.
inline constexpr std::chrono::milliseconds REPLY_WAIT = 30s;

struct ReplyFrame {
    std::string header;  // the 13 header bytes
    std::string body;
    uint8_t type = 0;
    uint8_t seq = 0;
    uint32_t length = 0;  // as declared
    bool checksum_ok = false;
};

class Client {
public:
    explicit Client(const std::string &path);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Frames data (01 seq 00 00 len data sum) and writes it.
    void send(std::string_view data, uint8_t seq = 0);
    void send_raw(std::string_view bytes);
    // The frame send() writes.
    static std::string frame(std::string_view data, uint8_t seq);

    // Up to n bytes, as many as arrive within the timeout.
    std::string read_bytes(std::size_t n, std::chrono::milliseconds timeout);
    // One reply frame: the 13-byte header, then for a data frame its body
    // and checksum; nullopt when the header does not come in time.
    std::optional<ReplyFrame> read_frame(std::chrono::milliseconds timeout = REPLY_WAIT);
    // Sends a request and returns the body of the data frame that answers it.
    std::string exchange(std::string_view data, std::chrono::milliseconds timeout = REPLY_WAIT);
    // True when the line reports a hang-up (EOF, EIO or POLLHUP) within the timeout.
    bool hung_up(std::chrono::milliseconds timeout);

    int fd() const { return fd_; }

private:
    int fd_ = -1;
    uint8_t next_seq_ = 0;
};

inline std::vector<std::string> split(std::string_view text, char separator = '|') {
    return ziduve::test::split_fields(text, separator);
}
std::string read_file(const std::string &path);
// Strict Base64 (RFC 4648), written here independently of the emulator.
std::optional<std::string> base64_decode(std::string_view text);
// Check digit of an access key, computed here independently of the emulator.
int key_check_digit(std::string_view digits43);

}  // namespace sat_test
