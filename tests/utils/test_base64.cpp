#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "utils/utils.h"

using namespace ziduve;

namespace {

struct Vector {
    const char *name;
    std::string input;
    std::string output;
    int32_t count = -1;  // -1: the input's length, as every caller passes
};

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
        ASSERT_EQ(n, static_cast<int32_t>(v.output.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(output), n), v.output);
        EXPECT_EQ(output[n], '\0');
        EXPECT_EQ(output[n + 1], '#') << "nothing is written behind the terminator";
    }
}

TEST(Base64, AlphabetMembershipAndValues) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int c = -128; c < 128; ++c) {
        const char ch = static_cast<char>(c);
        const std::size_t position = c == 0 ? std::string::npos : alphabet.find(ch);
        SCOPED_TRACE(c);
        EXPECT_EQ(isbase64(ch), position != std::string::npos ? 1 : 0);
        EXPECT_EQ(value(ch), position != std::string::npos ? static_cast<int>(position) : 0);
    }
}

}  // namespace
