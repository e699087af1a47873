// What travels on the device's serial line, seen from the device: request
// frames coming in (01 seq 00 00 len32le data sum), reply frames going out
// (13-byte header, body, checksum), and the request text inside a frame.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ziduve::emu {

using Clock = std::chrono::steady_clock;

// Longest request data the device takes; a header declaring more is taken
// for line noise.
inline constexpr std::size_t MAX_REQUEST_DATA = 4u << 20;
// A partial frame is dropped after this much silence on the line: the host
// writes a frame in one go, so a gap between its bytes means the rest will
// not come (the host died mid-write). The gap counts from the last byte, so
// a large frame may take as long as it needs while its bytes keep coming.
inline constexpr std::chrono::milliseconds PARTIAL_FRAME_IDLE{500};

// A frame header that arrives after this much silence on the line, while a
// frame is still incomplete, may be a new host's first request behind a
// dead host's partial frame: if the incomplete frame then fails its
// checksum, reading resumes at that header rather than behind the whole
// frame. Only silence that the emulator saw while it waited for the line
// counts, never time it spent busy itself.
inline constexpr std::chrono::milliseconds RESYNC_PAUSE{20};

// Bytes the reader threw away, and why.
struct DroppedBytes {
    enum class Why { noise, bad_checksum, incomplete };
    std::size_t bytes = 0;
    Why why = Why::noise;
};
const char *describe(DroppedBytes::Why why);

struct RequestFrame {
    uint8_t seq = 0;
    std::string bytes;  // the whole frame as received
    std::string data;   // its data bytes
};

// Reassembles request frames from the bytes read off the line. A frame
// starts at a plausible header (01 seq 00 00, a length within the limit).
// A frame left incomplete is dropped up to the next plausible header inside
// it; a frame with a bad checksum is dropped whole, unless a header inside
// it arrived after a pause (RESYNC_PAUSE), which is where reading resumes.
class RequestReader {
public:
    // silence_before: how long the line is known to have been silent ahead
    // of these bytes (the reader's own wait for them; 0 when unknown).
    void feed(const char *bytes, std::size_t n, Clock::time_point now, Clock::duration silence_before = {});
    // The next complete frame with a good checksum; bad frames are dropped
    // and counted on the way.
    std::optional<RequestFrame> next();
    // Drops a partial frame once the line has been silent long enough;
    // next() then returns any frame behind it.
    void expire(Clock::time_point now);
    // What was dropped since the last call.
    std::vector<DroppedBytes> take_dropped();
    // When expire() has something to do; max() when nothing is pending.
    Clock::time_point deadline() const;
    // Forgets the silence so far (reading resumed after a pause).
    void restart_idle(Clock::time_point now) { last_byte_ = now; }

    std::size_t bad_frames() const { return bad_frames_; }
    std::size_t skipped_bytes() const { return skipped_bytes_; }
    std::size_t pending() const { return buffer_.size() - start_; }

private:
    void compact();
    // The offset of the first plausible header at or behind `from` (a
    // header still arriving counts), or the end of the buffer.
    std::size_t find_header(std::size_t from) const;
    void drop_to(std::size_t offset, DroppedBytes::Why why);

    std::string buffer_;
    std::vector<DroppedBytes> dropped_;
    // Offsets in buffer_ where a chunk began with 01 after silence while a
    // frame was incomplete, oldest first.
    std::vector<std::size_t> after_pause_;
    std::size_t start_ = 0;
    Clock::time_point last_byte_{};
    std::size_t bad_frames_ = 0;
    std::size_t skipped_bytes_ = 0;
};

// A data frame: type 0x01, seq, bytes 2-8 zero, the body length at 9, the
// body and the checksum over bytes 1-12 and the body.
std::string reply_frame(uint8_t seq, std::string_view body);
// A 13-byte frame of another type (ACK, DC1, NAK, SYN) carrying seq.
std::string control_frame(uint8_t type, uint8_t seq);
// A data frame header alone, declaring `length` body bytes.
std::string reply_header(uint8_t seq, uint32_t length);

// The request text "%06d|Command|args". args holds the fields behind the
// command; the last field of a command takes the rest of the text, pipes
// included. A sale carries only its activation code in args and its
// document, inflated, in sale_document (or the reason in sale_error).
struct ParsedRequest {
    std::optional<int32_t> session;
    std::string command;
    std::vector<std::string> args;
    std::string text;  // the textual part (all of it, or the sale's prefix)
    std::optional<std::string> sale_document;
    std::string sale_error;
};

ParsedRequest parse_request(std::string_view data);

// The arguments each command takes, -1 for an unknown command name (from
// the device's table of commands).
int argument_count(std::string_view command);

}  // namespace ziduve::emu
