/*
 * Does the work that the floor arm is charged for: re-reading and comparing the configuration,
 * appending log lines, summing bytes and decoding Base64. keep_configuration_file() must store the
 * reference copy before check_configuration_file() is called, and again after each change to the
 * file. The decoder runs 32 characters at a time where the processor has AVX2, then group by
 * group, and finishes with a partial last group. File errors end the program, so callers get no
 * error result; the decoder instead stops at the first character it cannot use and returns the
 * bytes written.
 */
#include "floor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <immintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ziduve::bench {

namespace {

constexpr std::size_t CONFIGURATION_ROOM = 32768;
char kept_configuration[CONFIGURATION_ROOM];
char read_configuration[CONFIGURATION_ROOM];
// No successful read gives -1, so a check made before any copy was kept aborts.
ssize_t kept_length = -1;

[[noreturn]] void unreadable(const char *path) {
    std::fprintf(stderr, "benchmark: %s cannot be read or has changed\n", path);
    std::abort();
}

}  // namespace

namespace {

ssize_t read_configuration_file(const char *path, char (&into)[CONFIGURATION_ROOM]) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) unreadable(path);
    const ssize_t n = ::read(fd, into, sizeof into);
    ::close(fd);
    // A completely filled buffer may mean that the file goes on, so it counts as a failure; the
    // largest file accepted has 32767 bytes.
    if (n < 0 || static_cast<std::size_t>(n) == sizeof into) unreadable(path);
    return n;
}

}  // namespace

void keep_configuration_file(const char *path) { kept_length = read_configuration_file(path, kept_configuration); }

void check_configuration_file(const char *path) {
    const ssize_t n = read_configuration_file(path, read_configuration);
    // The lengths are compared first, so memcmp() runs only over bytes that both buffers really
    // hold.
    if (n != kept_length || std::memcmp(read_configuration, kept_configuration, static_cast<std::size_t>(n)) != 0)
        unreadable(path);
}

void append_line(const char *path, const char *line, std::size_t n) {
    // O_CREAT lets the first append succeed after the log has been removed.
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    // One write for the whole line; a short write counts as a failure and is not continued.
    if (fd < 0 || ::write(fd, line, n) != static_cast<ssize_t>(n)) {
        std::fprintf(stderr, "benchmark: cannot append to %s\n", path);
        std::abort();
    }
    ::close(fd);
}

// The sum modulo 256: the bytes 200 and 100 give 300, returned as 44.
uint8_t byte_sum(const uint8_t *bytes, std::size_t n) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

namespace {

// Lies above the 24 bits that four characters fill, so it survives the OR of the lookups and one
// test covers the whole group.
constexpr uint32_t OUTSIDE = 0x80000000u;

// One table per place in the group, each value already at its bits.
struct Places {
    uint32_t at[4][256] = {};
    constexpr Places() {
        constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (auto &place : at)
            for (uint32_t &v : place) v = OUTSIDE;
        for (uint32_t i = 0; i < 64; ++i) {
            const auto c = static_cast<unsigned char>(alphabet[i]);
            // "TWFu" has the values 19, 22, 5 and 46; shifted and joined they give 0x4D616E, the
            // bytes of "Man".
            at[0][c] = i << 18;
            at[1][c] = i << 12;
            at[2][c] = i << 6;
            at[3][c] = i;
        }
    }
};
constexpr Places places;

// Thirty-two characters at a time: each checked by the classes of its two
// nibbles (a class bit that both tables set marks a byte outside the
// alphabet), given its value by an offset chosen by its high nibble, and
// the values packed into 24 bytes, stored whole (the caller's room takes
// the 8 bytes beyond). Returns the characters decoded.
__attribute__((target("avx2"))) std::size_t decode_vectors(const unsigned char *p, std::size_t n, uint8_t *o) {
    const __m256i invalid_by_low = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13,
                                                    0x1A, 0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11,
                                                    0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i class_by_high = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10,
                                                   0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08,
                                                   0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i offset_by_high = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19,
                                                    4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                           9, 8, 14, 13, 12, -1, -1, -1, -1);
    std::size_t done = 0;
    while (n - done >= 32) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + done));
        // There is no shift for single bytes, so the mask removes the bits that come over from the
        // neighbouring byte.
        const __m256i high = _mm256_and_si256(_mm256_srli_epi32(c, 4), nibble);
        const __m256i low = _mm256_and_si256(c, nibble);
        const __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(invalid_by_low, low),
                                             _mm256_shuffle_epi8(class_by_high, high));
        // Padding also ends the loop here; the caller's scalar code then works through this block
        // up to the exact place.
        if (!_mm256_testz_si256(bad, bad)) break;
        // '/' shares its high nibble with '+': one place lower in the table.
        const __m256i slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
        // The comparison yields -1 for '/', moving its index from 2 to 1: 47 + 16 = 63, while '+'
        // gives 43 + 19 = 62.
        const __m256i values = _mm256_add_epi8(c, _mm256_shuffle_epi8(offset_by_high, _mm256_add_epi8(high, slash)));
        // Joins neighbours as first * 64 + second, and the next step joins pairs as first * 4096 +
        // second: for "TWFu" 1238 * 4096 + 366 = 0x4D616E.
        const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
        const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        // The shuffle puts each group's high byte first but works within 16-byte halves, leaving
        // 12 bytes in each; the permutation closes the gap between them.
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, order),
                                                          _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), bytes);
        o += 24;
        done += 32;
    }
    return done;
}

// Guards decode_vectors(), whose instructions would fault on a processor without AVX2.
const bool has_avx2 = __builtin_cpu_supports("avx2");

}  // namespace

std::size_t decode_base64_quickly(const char *text, std::size_t n, uint8_t *out) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *end = p + n;
    uint8_t *o = out;
    if (has_avx2) {
        const std::size_t done = decode_vectors(p, n, o);
        p += done;
        // Exact, since the count is a multiple of 32: 64 characters give 48 bytes.
        o += done / 4 * 3;
    }
    while (end - p >= 4) {
        const uint32_t v = places.at[0][p[0]] | places.at[1][p[1]] | places.at[2][p[2]] | places.at[3][p[3]];
        if (v & OUTSIDE) break;
        o[0] = static_cast<uint8_t>(v >> 16);
        o[1] = static_cast<uint8_t>(v >> 8);
        o[2] = static_cast<uint8_t>(v);
        o += 3;
        p += 4;
    }
    // The last group: "xy==" gives one byte, "xyz=" two.
    const auto has = [&](std::size_t i) { return end - p > static_cast<std::ptrdiff_t>(i); };
    // '=' is outside the alphabet, so "TQ==" stops after one byte, 4D, and "TWE=" after two, 4D
    // 61. A single leftover character gives nothing.
    if (has(1) && !(places.at[0][p[0]] & OUTSIDE) && !(places.at[1][p[1]] & OUTSIDE)) {
        const uint32_t v = places.at[0][p[0]] | places.at[1][p[1]];
        *o++ = static_cast<uint8_t>(v >> 16);
        if (has(2) && !(places.at[2][p[2]] & OUTSIDE)) *o++ = static_cast<uint8_t>((v | places.at[2][p[2]]) >> 8);
    }
    return static_cast<std::size_t>(o - out);
}

}  // namespace ziduve::bench
