// The wire frame as the tests and benchmarks write it down, apart from the
// library's codec: what the library must send is checked against this.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ziduve::test {

// Four bytes, least significant first.
std::string le32(uint32_t value);

// A request frame: type 01, the sequence number, two zero bytes, the
// length, the request and the low byte of the sum of all bytes behind the
// type byte.
std::string request_frame(uint8_t seq, std::string_view request);

}  // namespace ziduve::test
