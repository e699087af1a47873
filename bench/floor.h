// The work that no implementation of a command can leave out, written as
// plainly and quickly as it goes: the floor arm of each comparison adds it
// to the bare round trip.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ziduve::bench {

// The least that an exact configuration re-read costs when the file is
// unchanged: the file opened, read whole, closed and its bytes compared
// with those kept by keep_configuration_file. Both abort when the file
// cannot be read; the check also when it has changed.
void keep_configuration_file(const char *path);
void check_configuration_file(const char *path);

// One line appended as a log writer must: open (append), write, close.
void append_line(const char *path, const char *line, std::size_t n);

// The low byte of the sum of n bytes.
uint8_t byte_sum(const uint8_t *bytes, std::size_t n);

// Base64 of RFC 4648 without line breaks: thirty-two characters at a time
// with AVX2 where the processor has it, whole groups by four table
// look-ups each, then a final group with its padding. Stops at the first
// byte outside the alphabet or at n. Returns the bytes written.
std::size_t decode_base64_quickly(const char *text, std::size_t n, uint8_t *out);

}  // namespace ziduve::bench
