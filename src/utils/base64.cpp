// Base64 decoder for the documents in the device's replies.
#include <cstring>

#include "utils/utils.h"

namespace ziduve {

namespace {

constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char OUTSIDE = 0xFF;

// The value of every byte in the alphabet, OUTSIDE for any other byte (the
// terminator included): replies carry megabytes of Base64, so each
// character costs one look-up.
struct Sextets {
    unsigned char of[256] = {};
    constexpr Sextets() {
        for (unsigned char &v : of) v = OUTSIDE;
        for (int i = 0; i < 64; ++i) of[static_cast<unsigned char>(table[i])] = static_cast<unsigned char>(i);
    }
};
constexpr Sextets sextets;

unsigned sextet(char c) { return sextets.of[static_cast<unsigned char>(c)]; }

}  // namespace

int isbase64(char c) { return sextet(c) != OUTSIDE; }

int value(char c) {
    const unsigned v = sextet(c);
    return v == OUTSIDE ? 0 : static_cast<int>(v);
}

namespace {

// The values of a group's four characters, each already at its place in
// the group's 24 bits; a byte outside the alphabet sets the top bit.
constexpr uint32_t FOREIGN = 0x80000000u;
struct PlacedSextets {
    uint32_t at[4][256] = {};
    constexpr PlacedSextets() {
        for (int place = 0; place < 4; ++place) {
            for (int c = 0; c < 256; ++c) {
                const unsigned v = sextets.of[c];
                at[place][c] = v == OUTSIDE ? FOREIGN : static_cast<uint32_t>(v) << (18 - 6 * place);
            }
        }
    }
};
constexpr PlacedSextets placed;

// readable: how many characters of input may be read as a block (none of
// them the terminator). Whole groups of alphabet characters within them
// take four look-ups and one test each; everything else (line breaks,
// padding, foreign characters, the end of the text and all behind the
// readable part) goes by the rules one group at a time, as it always did.
int32_t decode(unsigned char *output, const char *input, int32_t count, std::size_t readable) {
    output[0] = '\0';
    if (input[0] == '\0') return 0;

    unsigned char *out = output;
    const char *p = input;
    const char *const block_end = input + readable;
    for (;;) {
        // The count stops the decoding only where it reaches 0 exactly: a
        // run of whole groups ends there at the latest.
        const char *run_end = block_end;
        if (count > 0 && count % 4 == 0 && block_end - p > count) run_end = p + count;
        const char *const run_start = p;
        while (run_end - p >= 4) {
            const auto *q = reinterpret_cast<const unsigned char *>(p);
            const uint32_t bits = placed.at[0][q[0]] | placed.at[1][q[1]] | placed.at[2][q[2]] | placed.at[3][q[3]];
            if (bits & FOREIGN) break;
            out[0] = static_cast<unsigned char>(bits >> 16);
            out[1] = static_cast<unsigned char>(bits >> 8);
            out[2] = static_cast<unsigned char>(bits);
            out += 3;
            p += 4;
        }
        if (p != run_start) {
            count -= static_cast<int32_t>(p - run_start);
            if (count == 0) break;
            // Line breaks between groups; the terminator stops the skip.
            if (*p == '\r' || *p == '\n') {
                while (*p == '\r' || *p == '\n') ++p;
                continue;
            }
        }

        const unsigned s0 = sextet(p[0]);
        if (s0 == OUTSIDE) break;
        // A group ends at the terminator: nothing behind it is read.
        const unsigned s1 = sextet(p[1]);
        const unsigned s2 = p[1] != '\0' ? sextet(p[2]) : OUTSIDE;
        const unsigned s3 = p[1] != '\0' && p[2] != '\0' ? sextet(p[3]) : OUTSIDE;

        if ((s1 | s2 | s3) > 63) {
            // A partial group: "xy==" gives one byte, "xyz=" two; a
            // character outside the alphabet counts as 0 and ends the text.
            const unsigned v1 = s1 > 63 ? 0 : s1;
            *out++ = static_cast<unsigned char>(((s0 << 2) | (v1 >> 4)) & 0xFFu);
            if (s1 <= 63 && s2 <= 63) *out++ = static_cast<unsigned char>(((s1 << 4) | (s2 >> 2)) & 0xFFu);
            break;
        }
        out[0] = static_cast<unsigned char>(((s0 << 2) | (s1 >> 4)) & 0xFFu);
        out[1] = static_cast<unsigned char>(((s1 << 4) | (s2 >> 2)) & 0xFFu);
        out[2] = static_cast<unsigned char>(((s2 << 6) | s3) & 0xFFu);
        out += 3;

        p += 4;
        // Line breaks are allowed between groups only.
        while (*p == '\r' || *p == '\n') ++p;

        // Skipped line breaks are not counted, so broken text ends at its end.
        count -= 4;
        if (count == 0) break;
    }
    *out = '\0';
    return static_cast<int32_t>(out - output);
}

}  // namespace

int32_t decode_base64(unsigned char *output, const char *input, int32_t count) {
    // The count is the text's length at every caller; a count of 0 or less
    // never stops the decoding, and a larger one is not trusted for reads.
    const std::size_t readable = count > 0 ? strnlen(input, static_cast<std::size_t>(count)) : std::strlen(input);
    return decode(output, input, count, readable);
}

int32_t decode_base64_text(unsigned char *output, const char *input, std::size_t length) {
    // A count that equals the length can only stop the decoding where the
    // text ends anyway.
    return decode(output, input, static_cast<int32_t>(length), length);
}

int32_t decode_base64_within(unsigned char *output, const char *input, std::size_t room) {
    // A count of room can only reach 0 where a text of room characters
    // ends; a shorter one ends at its terminator before that, where the
    // decoding of the measured text ends too. No byte past input[room] is
    // read, and the text need not be measured first.
    return decode(output, input, static_cast<int32_t>(room), room);
}

}  // namespace ziduve
