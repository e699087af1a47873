// Base64 decoder for the documents in the device's replies.
#include "utils/utils.h"

namespace ziduve {

namespace {
const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

int isbase64(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

int value(char c) {
    if (!isbase64(c)) return 0;
    for (int i = 0; i < 64; ++i) {
        if (table[i] == c) return i;
    }
    return 0;
}

int32_t decode_base64(unsigned char *output, const char *input, int32_t count) {
    output[0] = '\0';
    if (input[0] == '\0') return 0;

    int32_t written = 0;
    const char *p = input;
    for (;;) {
        // The terminator ends the group: nothing behind it is read.
        const char c0 = p[0];
        if (!isbase64(c0)) break;
        const char c1 = p[1];
        const char c2 = c1 != '\0' ? p[2] : '\0';
        const char c3 = c2 != '\0' ? p[3] : '\0';

        const unsigned s0 = static_cast<unsigned>(value(c0));
        const unsigned s1 = static_cast<unsigned>(value(c1));
        const unsigned s2 = static_cast<unsigned>(value(c2));
        const unsigned s3 = static_cast<unsigned>(value(c3));
        const auto b0 = static_cast<unsigned char>(((s0 << 2) | (s1 >> 4)) & 0xFFu);
        const auto b1 = static_cast<unsigned char>(((s1 << 4) | (s2 >> 2)) & 0xFFu);
        const auto b2 = static_cast<unsigned char>(((s2 << 6) | s3) & 0xFFu);

        output[written++] = b0;
        if (!isbase64(c1) || !isbase64(c2)) break;
        output[written++] = b1;
        if (!isbase64(c3)) break;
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
