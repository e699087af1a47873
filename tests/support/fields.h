// The fields of a reply or request of the device, split at "|": "a||b" is
// three fields, the empty text one empty field.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ziduve::test {

inline std::vector<std::string> split_fields(std::string_view text, char separator = '|') {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// Field n of text (0 is the first), or the empty text when it has fewer.
inline std::string field_of(std::string_view text, std::size_t n, char separator = '|') {
    const std::vector<std::string> fields = split_fields(text, separator);
    return n < fields.size() ? fields[n] : std::string();
}

}  // namespace ziduve::test
