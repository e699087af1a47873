// The tree's own files as text, for the tests that hold a document or a
// sample equal to a table of the code. ZIDUVE_SOURCE_DIR is the tree's top.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ziduve::test {

// The file at that path below the top of the tree; "" (and a failure) when
// it cannot be read.
inline std::string source_file(const std::string &relative) {
    std::ifstream in(std::string(ZIDUVE_SOURCE_DIR) + "/" + relative, std::ios::binary);
    EXPECT_TRUE(in) << relative;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What lies between the first line starting with `from` at or after
// `after`, and the next line starting with `to`; "" when there is none.
inline std::string between(const std::string &text, const std::string &after, const std::string &from,
                           const std::string &to) {
    std::size_t at = text.find(after);
    if (at == std::string::npos) return "";
    at = text.find("\n" + from, at);
    if (at == std::string::npos) return "";
    at = text.find('\n', at + 1) + 1;
    const std::size_t end = text.find("\n" + to, at - 1);
    return text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

// The texts between back quotes (markdown's code spans), in order.
inline std::vector<std::string> back_quoted(const std::string &text) {
    std::vector<std::string> spans;
    for (std::size_t open = text.find('`'); open != std::string::npos; open = text.find('`', open + 1)) {
        const std::size_t close = text.find('`', open + 1);
        if (close == std::string::npos) break;
        spans.push_back(text.substr(open + 1, close - open - 1));
        open = close;
    }
    return spans;
}

}  // namespace ziduve::test
