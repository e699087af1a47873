#include "floor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace ziduve::bench {

void check_configuration_file(const char *path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "benchmark: %s cannot be read\n", path);
        std::abort();
    }
    ::close(fd);
}

uint8_t byte_sum(const uint8_t *bytes, std::size_t n) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

namespace {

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
            at[0][c] = i << 18;
            at[1][c] = i << 12;
            at[2][c] = i << 6;
            at[3][c] = i;
        }
    }
};
constexpr Places places;

}  // namespace

std::size_t decode_base64_quickly(const char *text, std::size_t n, uint8_t *out) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *end = p + n;
    uint8_t *o = out;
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
    if (has(1) && !(places.at[0][p[0]] & OUTSIDE) && !(places.at[1][p[1]] & OUTSIDE)) {
        const uint32_t v = places.at[0][p[0]] | places.at[1][p[1]];
        *o++ = static_cast<uint8_t>(v >> 16);
        if (has(2) && !(places.at[2][p[2]] & OUTSIDE)) *o++ = static_cast<uint8_t>((v | places.at[2][p[2]]) >> 8);
    }
    return static_cast<std::size_t>(o - out);
}

}  // namespace ziduve::bench
