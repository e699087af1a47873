/*
 * Decodes Base64 by gathering six bits per character and derives a modulo 11 check digit from
 * weighted digits, without calling any emulator code.
 */
#include "independent_checks.h"

#include <cstdint>

namespace sat_test {

std::optional<std::string> base64_decode(std::string_view text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4) return std::nullopt;
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '=') {
            // Padding may start only in the last two places: "TQ==" passes, "T===" does not.
            if (i + 2 < text.size()) return std::nullopt;
            break;
        }
        const auto v = alphabet.find(text[i]);
        if (v == std::string::npos) return std::nullopt;
        bits = bits << 6 | static_cast<uint32_t>(v);
        if (++count == 4) {
            out += char(bits >> 16);
            out += char(bits >> 8 & 0xFF);
            out += char(bits & 0xFF);
            bits = 0;
            count = 0;
        }
    }
    // A padded end leaves spare low bits that are dropped: "TWE=" gives three characters, 18 bits,
    // and the two bytes "Ma".
    if (count == 3) {
        out += char(bits >> 10);
        out += char(bits >> 2 & 0xFF);
    } else if (count == 2) {
        out += char(bits >> 4);
    } else if (count == 1) {
        return std::nullopt;
    }
    return out;
}

int key_check_digit(std::string_view digits) {
    int sum = 0;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const int weight = 2 + static_cast<int>(i % 8);  // 2..9 from the right
        sum += (digits[digits.size() - 1 - i] - '0') * weight;
    }
    // For "12" the sum is 2*2 + 1*3 = 7, so the digit is 4.
    const int r = sum % 11;
    return (r == 0 || r == 1) ? 0 : 11 - r;
}

}  // namespace sat_test
