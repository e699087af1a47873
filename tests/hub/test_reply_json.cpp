// A reply text as the answer's JSON string: UTF-8 kept as it is, anything
// else read as Latin-1, and either way a string the JSON writer takes (it
// refuses what is not well-formed UTF-8).
#include <gtest/gtest.h>

#include <algorithm>

#include "methods.h"

namespace ziduve::test {
namespace {

TEST(HubReplyJson, WellFormedUtf8StaysAndAnythingElseIsReadAsLatin1) {
    struct Case {
        std::string text;
        bool utf8;
    };
    const Case cases[] = {
        {"000123|06000|0000|Emitido com sucesso + conteúdo notas", true},
        {"\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xEF\xBF\xBF", true},  // 4-byte, the last code point, U+FFFF
        {"conte\xFA"
         "do",
         false},                      // Latin-1 ú
        {"\xC0\xAF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong, three bytes
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
        {"\xE2\x82", false},          // cut short
        {"\x80", false},              // a continuation alone
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        const nlohmann::json value = hub::reply_json(c.text);
        std::string dumped;
        ASSERT_NO_THROW(dumped = value.dump());
        if (c.utf8) {
            EXPECT_EQ(value.get<std::string>(), c.text);
        } else {
            EXPECT_EQ(value.get<std::string>().size(),
                      c.text.size() + std::count_if(c.text.begin(), c.text.end(),
                                                    [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; }));
        }
    }
}

}  // namespace
}  // namespace ziduve::test
