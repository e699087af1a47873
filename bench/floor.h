// The work that no implementation of a command can leave out, written as
// plainly and quickly as it goes: the floor arm of each comparison adds it
// to the bare round trip.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ziduve::bench {

// The least that the configuration re-read costs once its result is kept:
// the file opened, its identity, size and times taken, closed (a stat
// alone would miss a file that can no longer be read). Aborts when the
// file is gone.
void check_configuration_file(const char *path);

// The low byte of the sum of n bytes.
uint8_t byte_sum(const uint8_t *bytes, std::size_t n);

// Base64 of RFC 4648 without line breaks: whole groups by four table
// look-ups each, then a final group with its padding. Stops at the first
// byte outside the alphabet or at n. Returns the bytes written.
std::size_t decode_base64_quickly(const char *text, std::size_t n, uint8_t *out);

}  // namespace ziduve::bench
