/*
 * Checks decode_base64 and its two character helpers against fixed vectors, then checks the SSSE3
 * and AVX2 paths against the decoder with vectors switched off. The decoder returns the number of
 * bytes and writes a terminator behind them, so buffers are filled with '#' beforehand to show a
 * write past it. The vector limit set by limit_base64_vectors stays in force from call to call, so
 * the last test sets it before each comparison and raises it again at the end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "utils/utils.h"

using namespace ziduve;

namespace {

struct Vector {
    const char *name;
    std::string input;
    std::string output;
    int32_t count = -1;  // -1: the input's length, as every caller passes
};

// A lone character still yields a byte: T has the value 19, and 19 << 2 is 76, the L in "ManL". In
// "TWFuTW\r\nFu" the break cuts the second group to TW, which gives only M. A count of 6 reads on
// to the end of the group it falls in, so all 8 characters are decoded.
TEST(Base64, DecodesWholeAndPartialGroupsAndStopsAtTheFirstForeignCharacter) {
    const Vector vectors[] = {
        {"whole group", "TWFu", "Man"},
        {"one pad", "TWE=", "Ma"},
        {"two pads", "TQ==", "M"},
        {"empty", "", ""},
        {"several groups", "Zm9vYmFy", "foobar"},
        {"high values", "//79+w==", "\xff\xfe\xfd\xfb"},
        {"text ends inside a group", "TWFuTWE", "ManMa"},
        {"text ends after one character", "TWFuT", "ManL"},
        {"CR LF between groups", "TWFu\r\nTWFu\r\nTQ==\r\n", "ManManM"},
        {"lone LF and CR between groups", "TWFu\nTWFu\rTWFu", "ManManMan"},
        {"line break inside a group", "TWFuTW\r\nFu", "ManM"},
        {"line break before a group's end", "TWFuTWF\nu", "ManMa"},
        {"pipe ends the field", "TWFu|MjAy", "Man"},
        {"character beyond ASCII", "TWFu\xc3\xa7TWFu", "Man"},
        {"count stops after one group", "TWFuTWFu", "Man", 4},
        {"count not a multiple of four", "TWFuTWFu", "ManMan", 6},
    };
    for (const Vector &v : vectors) {
        SCOPED_TRACE(v.name);
        // Exactly sized input so that a read behind the terminator shows
        // under the address sanitizer.
        auto input = std::make_unique<char[]>(v.input.size() + 1);
        std::memcpy(input.get(), v.input.c_str(), v.input.size() + 1);
        unsigned char output[64];
        std::memset(output, '#', sizeof output);
        const int32_t count = v.count < 0 ? static_cast<int32_t>(v.input.size()) : v.count;

        const int32_t n = decode_base64(output, input.get(), count);
        // Fatal, because n indexes output in the checks below.
        ASSERT_EQ(n, static_cast<int32_t>(v.output.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(output), n), v.output);
        EXPECT_EQ(output[n], '\0');
        EXPECT_EQ(output[n + 1], '#') << "nothing is written behind the terminator";
    }
}

TEST(Base64, AlphabetMembershipAndValues) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Covers all 256 values of a signed char, so bytes beyond ASCII are tried as negative numbers.
    for (int c = -128; c < 128; ++c) {
        const char ch = static_cast<char>(c);
        const std::size_t position = c == 0 ? std::string::npos : alphabet.find(ch);
        SCOPED_TRACE(c);
        EXPECT_EQ(isbase64(ch), position != std::string::npos ? 1 : 0);
        // 0 is the value of 'A' and also the answer for characters outside the alphabet; only
        // isbase64 tells the two apart.
        EXPECT_EQ(value(ch), position != std::string::npos ? static_cast<int>(position) : 0);
    }
}

// The vector paths against the plain rules, at every alignment and at every
// length around the vector widths, with a line break, a pad or a foreign
// byte at each place of the first two vectors, and every byte value.
TEST(Base64, VectorPathsDecodeAsThePlainRules) {
    std::string alphabet_text;
    // 37 is odd, so the index passes through all 64 letters before it repeats: 11, 48, 21 and so
    // on.
    for (int i = 0; i < 96; ++i)
        alphabet_text += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 37 + 11) % 64];
    const auto decoded = [](const std::string &text, std::size_t align) {
        std::vector<char> input(align + text.size() + 1);
        std::memcpy(input.data() + align, text.c_str(), text.size() + 1);
        std::vector<unsigned char> output(text.size() + 2, '#');
        const int32_t n = decode_base64(output.data(), input.data() + align, static_cast<int32_t>(text.size()));
        EXPECT_EQ(output[static_cast<std::size_t>(n) + 1], '#') << "written behind the terminator";
        // One byte more than n, so that comparing two results compares their terminators too.
        return std::string(reinterpret_cast<const char *>(output.data()), static_cast<std::size_t>(n) + 1);
    };
    std::vector<std::string> texts;
    for (std::size_t length = 0; length <= 80; ++length) texts.push_back(alphabet_text.substr(0, length));
    for (std::size_t at = 0; at < 64; ++at) {
        for (const char *odd : {"\r\n", "=", "\xc3", "|"}) {
            std::string text = alphabet_text.substr(0, 80);
            texts.push_back(text.insert(at, odd));
        }
    }
    // Every byte value, in the first and the last place of a vector of
    // either width: the vectors classify bytes by their nibbles.
    for (int byte = 1; byte < 256; ++byte) {
        for (const std::size_t at : {0, 15, 31, 47}) {
            std::string text = alphabet_text.substr(0, 80);
            texts.push_back(text.insert(at, 1, static_cast<char>(byte)));
        }
    }
    for (const Base64Vectors kind : {Base64Vectors::Ssse3, Base64Vectors::Avx2}) {
        limit_base64_vectors(kind);
        // The limit is read back: a kind the processor cannot run is not reported, and its round
        // is skipped.
        if (base64_vectors() != kind) continue;  // the processor lacks it
        SCOPED_TRACE(kind == Base64Vectors::Avx2 ? "AVX2" : "SSSE3");
        for (const std::string &text : texts) {
            // The expected result comes from the same text with vectors off; the limit must then
            // go back to kind, or the loop would compare the plain path with itself.
            limit_base64_vectors(Base64Vectors::None);
            const std::string plain = decoded(text, 0);
            limit_base64_vectors(kind);
            for (std::size_t align = 0; align < 32; ++align) ASSERT_EQ(decoded(text, align), plain) << text;
        }
    }
    limit_base64_vectors(Base64Vectors::Avx2);
}

}  // namespace
