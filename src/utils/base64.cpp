// Base64 decoder for the documents in the device's replies.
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

int32_t decode_base64(unsigned char *output, const char *input, int32_t count) {
    output[0] = '\0';
    if (input[0] == '\0') return 0;

    int32_t written = 0;
    const char *p = input;
    for (;;) {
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
            output[written++] = static_cast<unsigned char>(((s0 << 2) | (v1 >> 4)) & 0xFFu);
            if (s1 <= 63 && s2 <= 63)
                output[written++] = static_cast<unsigned char>(((s1 << 4) | (s2 >> 2)) & 0xFFu);
            break;
        }
        output[written++] = static_cast<unsigned char>(((s0 << 2) | (s1 >> 4)) & 0xFFu);
        output[written++] = static_cast<unsigned char>(((s1 << 4) | (s2 >> 2)) & 0xFFu);
        output[written++] = static_cast<unsigned char>(((s2 << 6) | s3) & 0xFFu);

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
