// Scripted behaviour of the device for one request: which frames go ahead of
// the reply, what the reply holds, and how its bytes are timed. The fields
// combine freely; the default is a plain, prompt answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ziduve::emu {

using std::chrono::milliseconds;

// A frame (or bytes) sent ahead of the reply, then a gap.
struct Prefix {
    enum class Kind {
        bad_checksum,   // the reply frame itself with its checksum off by one
        control,        // a 13-byte ACK, DC1, NAK or SYN frame
        other_session,  // the reply with another session number, good checksum
        garbage,        // raw bytes
        header_only,    // a data frame header declaring `declared_length`, no body
    };
    Kind kind = Kind::garbage;
    uint8_t control_type = 0;          // control: 0x06, 0x11, 0x15 or 0x16
    std::optional<int32_t> session{};  // other_session: default the request's minus 1
    std::string bytes{};               // garbage
    uint32_t declared_length = 0;      // header_only
    milliseconds gap{0};               // silence after this prefix

    static Prefix bad_checksum(milliseconds gap = milliseconds{0});
    static Prefix control(uint8_t type, milliseconds gap = milliseconds{0});
    static Prefix other_session(milliseconds gap = milliseconds{0}, std::optional<int32_t> session = std::nullopt);
    static Prefix garbage(std::string bytes, milliseconds gap = milliseconds{0});
    static Prefix header_only(uint32_t declared_length, milliseconds gap = milliseconds{0});
};

// A point in the reply frame where a pause is made.
struct Split {
    std::size_t offset = 0;  // bytes of the reply frame sent before the pause
    milliseconds gap{0};
};

struct Behaviour {
    std::vector<Prefix> before{};            // sent first, in order
    std::optional<std::string> body{};       // reply body verbatim; the device's logic is skipped
    bool body_takes_session = false;         // body: its session number replaced by the request's
    std::optional<std::size_t> body_size{};  // pad (with body_fill) or cut the body to exactly this size
    char body_fill = ' ';
    bool reply = true;                       // false: no reply frame (prefixes still go)
    milliseconds delay{0};                   // before the first byte
    std::vector<Split> splits{};             // pauses inside the reply frame
    std::optional<std::size_t> cut_after{};  // send only this many bytes of the reply frame
    std::string trailer{};                   // raw bytes right behind the reply (line noise, a pad)
    // Close the line (unplug) after the last byte sent, once the host has
    // read it (at most 2 s later).
    bool hang_up = false;

    static Behaviour silent() { return Behaviour{.reply = false}; }
    static Behaviour verbatim(std::string body) { return Behaviour{.body = std::move(body)}; }
    static Behaviour delayed(milliseconds d) { return Behaviour{.delay = d}; }
    // The command's "SAT em processamento. Tente novamente." for the family
    // ("06"), without doing the work.
    static Behaviour busy(const std::string &family) {
        return Behaviour{.body = "000000|" + family + "098|SAT em processamento. Tente novamente.||",
                         .body_takes_session = true};
    }
};

// One timed piece of output: wait `delay`, then write `bytes`, then hang
// up when asked.
struct Step {
    milliseconds delay{0};
    std::string bytes{};
    bool hang_up = false;
};

// The output for one request. body is the reply body, body_size already
// applied (nullopt: the device has no answer, so only prefixes and the
// hang-up, if any, remain).
std::vector<Step> build_plan(const Behaviour &behaviour, uint8_t seq, int32_t session,
                             const std::optional<std::string> &body);

// The body with its leading session number replaced.
std::string with_session(const std::string &body, int32_t session);

}  // namespace ziduve::emu
