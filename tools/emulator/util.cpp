/*
 * Converts between raw bytes and the forms the emulator stores or sends: zlib streams, escaped
 * single lines, little-endian words, decimal amounts and local time. The functions are independent
 * and keep no state between calls. Inflating, unescaping and decimal parsing return nullopt for
 * malformed input and never a partial result.
 */
#include "util.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

namespace ziduve::emu {

std::string deflate_zlib(std::string_view bytes) {
    // compressBound() gives the worst-case size, and compress2() overwrites room with the real
    // one. Even empty input yields a non-empty stream, so an empty result can only mean failure.
    uLongf room = compressBound(bytes.size());
    std::string out(room, '\0');
    if (compress2(reinterpret_cast<Bytef *>(out.data()), &room, reinterpret_cast<const Bytef *>(bytes.data()),
                  bytes.size(), Z_DEFAULT_COMPRESSION) != Z_OK)
        return {};
    out.resize(room);
    return out;
}

std::optional<std::string> inflate_zlib(std::string_view stream, std::size_t limit) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::nullopt;
    std::string out;
    char chunk[65536];
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef *>(chunk);
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out.append(chunk, sizeof chunk - z.avail_out);
        // The check follows the append, so out may pass the limit by at most one chunk before the
        // loop ends. The error code is only a marker; it also overrides Z_STREAM_END, so a stream
        // that finishes beyond the limit is refused too.
        if (out.size() > limit) rc = Z_MEM_ERROR;
        // With no input left and room still free in chunk, inflate has nothing more to give. A
        // full chunk may mean that output is still waiting, so that case goes round again.
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) rc = Z_BUF_ERROR;  // stream cut short
    }
    const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (!whole) return std::nullopt;
    return out;
}

std::string escape_line(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        // The unsigned copy keeps bytes from 0x80 up, such as UTF-8 text, from comparing as
        // negative and being escaped as control bytes.
        const auto b = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (b < 0x20 || b == 0x7F) {
            static constexpr char digits[] = "0123456789abcdef";
            out += "\\x";
            // High nibble first: byte 0x1B becomes \x1b.
            out += digits[b >> 4];
            out += digits[b & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> unescape_line(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\') {
            out += line[i];
            continue;
        }
        if (++i == line.size()) return std::nullopt;
        switch (line[i]) {
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 'x': {
            auto hex = [](char c) {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                return -1;
            };
            // i stands on the 'x', so both digits must lie at i + 1 and i + 2. "\x41" gives 4 * 16
            // + 1 = 65, while "\x4" ends too early and is refused.
            if (i + 2 >= line.size()) return std::nullopt;
            const int hi = hex(line[i + 1]), lo = hex(line[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += char(hi * 16 + lo);
            i += 2;
            break;
        }
        default: return std::nullopt;
        }
    }
    return out;
}

// Lowest byte first: 0x01020304 is appended as 04 03 02 01.
void put_le32(std::string &out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out += char((value >> (8 * i)) & 0xFF);
}

// p must have four readable bytes. The cast stops bytes above 0x7F from being sign-extended into
// the higher ones.
uint32_t get_le32(const char *p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
    return v;
}

std::string local_format(std::time_t when, const char *format) {
    std::tm tm{};
    localtime_r(&when, &tm);
    char out[32];
    std::strftime(out, sizeof out, format, &tm);
    return out;
}

std::string timestamp(std::time_t when) { return local_format(when, "%Y%m%d%H%M%S"); }

// Empty text is not a number, which is how parse_decimal() comes to refuse both ".5" and "5.".
bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<int64_t> parse_decimal(std::string_view text, int whole_digits, int scale) {
    const auto point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view frac = point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
    if (!all_digits(whole)) return std::nullopt;
    if (point != std::string_view::npos && (!all_digits(frac) || frac.size() > std::size_t(scale))) return std::nullopt;
    // Leading zeros do not count against the size.
    const std::string_view significant = whole.substr(std::min(whole.find_first_not_of('0'), whole.size()));
    if (significant.size() > std::size_t(whole_digits)) return std::nullopt;
    int64_t v = 0;
    for (const char c : significant) v = v * 10 + (c - '0');
    // Missing decimals count as zeros: with scale 2, "12.5" goes from 12 to 125 to 1250.
    for (int i = 0; i < scale; ++i) v = v * 10 + (std::size_t(i) < frac.size() ? frac[i] - '0' : 0);
    return v;
}

std::string format_cents(int64_t cents) {
    const bool negative = cents < 0;
    // Adding 1 before negating avoids overflow for the smallest int64_t. For -5 this gives 4 + 1 =
    // 5, printed as "-0.05".
    const uint64_t c = negative ? uint64_t(-(cents + 1)) + 1 : uint64_t(cents);
    char out[32];
    std::snprintf(out, sizeof out, "%s%llu.%02llu", negative ? "-" : "", static_cast<unsigned long long>(c / 100),
                  static_cast<unsigned long long>(c % 100));
    return out;
}

}  // namespace ziduve::emu
