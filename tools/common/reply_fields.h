// The fields of a library reply ("123456|06000|Emitido com sucesso|..."),
// as the command-line tool and the hub read them.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ziduve::tools {

// The fields, split at every "|" (a trailing "|" gives an empty last field).
inline std::vector<std::string_view> split_fields(std::string_view reply) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = reply.find('|', start);
        if (bar == std::string_view::npos) {
            fields.push_back(reply.substr(start));
            return fields;
        }
        fields.push_back(reply.substr(start, bar - start));
        start = bar + 1;
    }
}

// The second field when it is a number of one to five digits ("06000");
// empty for the library's own error texts.
inline std::string result_code(std::string_view reply) {
    const std::size_t a = reply.find('|');
    if (a == std::string_view::npos) return {};
    const std::size_t b = reply.find('|', a + 1);
    const std::string_view code = reply.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
    if (code.empty() || code.size() > 5) return {};
    for (const char c : code)
        if (c < '0' || c > '9') return {};
    return std::string(code);
}

// The first field as a session number.
inline std::optional<int> reply_session(std::string_view reply) {
    const std::string_view first = reply.substr(0, reply.find('|'));
    int value = 0;
    auto [ptr, ec] = std::from_chars(first.data(), first.data() + first.size(), value);
    if (first.empty() || ec != std::errc() || ptr != first.data() + first.size()) return std::nullopt;
    return value;
}

}  // namespace ziduve::tools
