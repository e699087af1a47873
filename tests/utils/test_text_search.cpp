#include <gtest/gtest.h>

#include <string>

#include "utils/text_search.h"

using ziduve::text_contains;

namespace {

// Every place of the needle in texts of every length around the search's
// steps, among look-alikes that share its first and last characters, and
// texts cut just before a whole needle: the answer is the plain search's.
TEST(TextSearch, AgreesWithThePlainSearchAtEveryPlaceAndLength) {
    for (const std::string needle : {"<entrega>", "<nro>", "<xCpl>", "<>"}) {
        const std::string decoy = needle.front() + std::string(needle.size() - 2, 'z') + needle.back();
        for (std::size_t length = 0; length <= 70; ++length) {
            for (std::size_t at = 0; at <= length; ++at) {
                std::string text;
                while (text.size() < length) text += decoy;
                text.resize(length, '.');
                text.replace(at, needle.size(), needle);
                text.resize(length);
                // The needle may lie partly past the length: a byte there
                // must not be read as part of the text.
                const std::string held = text + needle.substr(std::min(needle.size(), length - at));
                SCOPED_TRACE(needle + " at " + std::to_string(at) + " of " + std::to_string(length));
                ASSERT_EQ(text_contains(held.data(), length, needle), text.find(needle) != std::string::npos);
            }
        }
    }
}

}  // namespace
