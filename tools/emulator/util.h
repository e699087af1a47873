// Small helpers of the device emulator: zlib, escaped lines, decimal
// amounts and the device clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace ziduve::emu {

// zlib format (RFC 1950) in both directions. inflate_zlib refuses output
// longer than limit and input with trailing or missing bytes.
std::string deflate_zlib(std::string_view bytes);
std::optional<std::string> inflate_zlib(std::string_view stream, std::size_t limit);

// One line of text for any bytes: backslash, CR, LF and control bytes are
// written as \\, \r, \n and \xHH; everything else stays.
std::string escape_line(std::string_view bytes);
std::optional<std::string> unescape_line(std::string_view line);

void put_le32(std::string &out, uint32_t value);
uint32_t get_le32(const char *p);

// Local time in a strftime format (at most 31 characters of output).
std::string local_format(std::time_t when, const char *format);
// Local time as AAAAMMDDHHMMSS.
std::string timestamp(std::time_t when);

bool all_digits(std::string_view text);

// A decimal amount as a whole number of 10^-scale units. Accepts digits
// (at most whole_digits of them, leading zeros aside), an optional point
// and at most `scale` digits behind it; no sign. whole_digits + scale must
// stay below 19.
std::optional<int64_t> parse_decimal(std::string_view text, int whole_digits, int scale);
// cents as "123.45"
std::string format_cents(int64_t cents);

}  // namespace ziduve::emu
