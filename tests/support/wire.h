// The wire frame as the tests and benchmarks write it down, apart from the
// library's codec: what the library must send is checked against this, and
// what a device answers is built with it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ziduve::test {

// Four bytes, least significant first.
std::string le32(uint32_t value);

// The low byte of the sum of all bytes of frame behind its type byte: the
// checksum that ends a frame, when frame is all that goes before it.
uint8_t frame_sum(std::string_view frame);

// A request frame: type 01, the sequence number, two zero bytes, the
// length, the request and the checksum.
std::string request_frame(uint8_t seq, std::string_view request);

// What a reply frame's header carries besides its type, and the faults a
// test may put into it.
struct ReplyHeader {
    uint8_t seq = 0;
    std::array<uint8_t, 3> status{};
    uint32_t word = 0;
    std::optional<uint32_t> declared{};  // the length field; nullopt: the body's length
    int checksum_delta = 0;              // added to the checksum, to spoil it
};

// A reply data frame: type 01, the sequence number, the three status bytes,
// the word and the length (least significant first), the body and the
// checksum.
std::string reply_frame(std::string_view body, const ReplyHeader &header = {});

}  // namespace ziduve::test
