/*
 * Turns a form body into name and value pairs. parse_form() cuts the text first and decodes each
 * side afterwards, so an encoded %26 or %3D ends up inside a name or value and does not split it.
 * Malformed escapes pass through as plain text.
 */
#include "form.h"

#include <cctype>

namespace ziduve::hub {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string decode_form_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, "A". Skipping both digits means that "%2541" becomes
            // "%41" and is not decoded again.
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    // start may equal size(), which gives one last empty piece. For "a=1" end is 3, start becomes
    // 4 and the loop ends.
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos) pairs.emplace_back(decode_form_component(piece), std::string());
            else
                pairs.emplace_back(decode_form_component(piece.substr(0, eq)),
                                   decode_form_component(piece.substr(eq + 1)));
        }
        start = end + 1;
    }
    return pairs;
}

bool is_form_content_type(std::string_view type) {
    constexpr std::string_view FORM = "application/x-www-form-urlencoded";
    while (!type.empty() && is_space(type.front())) type.remove_prefix(1);
    if (type.size() < FORM.size()) return false;
    for (std::size_t i = 0; i < FORM.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(type[i])) != FORM[i]) return false;
    std::string_view rest = type.substr(FORM.size());
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    // The name must end here, so a longer word that merely begins with it is refused.
    return rest.empty() || rest.front() == ';';
}

}  // namespace ziduve::hub
