// Base64 decoder for the documents in the device's replies.
#include "utils/utils.h"

namespace ziduve {

namespace {

constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Position + 1 of every byte value in the alphabet, 0 outside it: replies
// carry megabytes of Base64, so each character costs one look-up.
struct Positions {
    unsigned char of[256] = {};
    constexpr Positions() {
        for (int i = 0; i < 64; ++i) of[static_cast<unsigned char>(table[i])] = static_cast<unsigned char>(i + 1);
    }
};
constexpr Positions positions;

}  // namespace

int isbase64(char c) { return positions.of[static_cast<unsigned char>(c)] != 0; }

int value(char c) {
    const int position = positions.of[static_cast<unsigned char>(c)];
    return position ? position - 1 : 0;
}

int32_t decode_base64(unsigned char *output, const char *input, int32_t count) {
    output[0] = '\0';
    if (input[0] == '\0') return 0;

    int32_t written = 0;
    const char *p = input;
    for (;;) {
        // The terminator ends the group: nothing behind it is read.
        const unsigned p0 = positions.of[static_cast<unsigned char>(p[0])];
        if (p0 == 0) break;
        const char c1 = p[1];
        const char c2 = c1 != '\0' ? p[2] : '\0';
        const char c3 = c2 != '\0' ? p[3] : '\0';

        // One look-up per character: its position + 1, 0 outside the alphabet.
        const unsigned p1 = positions.of[static_cast<unsigned char>(c1)];
        const unsigned p2 = positions.of[static_cast<unsigned char>(c2)];
        const unsigned p3 = positions.of[static_cast<unsigned char>(c3)];
        const unsigned s0 = p0 - 1;
        const unsigned s1 = p1 ? p1 - 1 : 0;
        const unsigned s2 = p2 ? p2 - 1 : 0;
        const unsigned s3 = p3 ? p3 - 1 : 0;
        const auto b0 = static_cast<unsigned char>(((s0 << 2) | (s1 >> 4)) & 0xFFu);
        const auto b1 = static_cast<unsigned char>(((s1 << 4) | (s2 >> 2)) & 0xFFu);
        const auto b2 = static_cast<unsigned char>(((s2 << 6) | s3) & 0xFFu);

        output[written++] = b0;
        if (p1 == 0 || p2 == 0) break;
        output[written++] = b1;
        if (p3 == 0) break;
        output[written++] = b2;

        p += 4;
        // Line breaks are allowed between groups only.
        while (*p == '\r' || *p == '\n') ++p;

        // Skipped line breaks are not counted, so broken text ends at its end.
        count -= 4;
        if (count == 0) break;
    }
    output[written] = '\0';
    return written;
}

}  // namespace ziduve
