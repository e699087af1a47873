// Replies as JSON objects with named fields, for scripts and monitoring.
#include <nlohmann/json.hpp>

#include "cli.h"

namespace ziduve::cli {

namespace {

using Json = nlohmann::ordered_json;

// Decodes each sequence to its code point, as correct lead and continuation bytes alone don't
// prove the text valid. Empty text passes.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t follow = 0;
        unsigned min = 0;
        unsigned code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lead byte gives the count of following bytes and the smallest value that needs this
        // length. C3 A3 gives 3, then (3 << 6) | 0x23 = 0xE3; C0 80 gives 0, below 0x80, and is
        // refused.
        if ((c & 0xE0) == 0xC0) follow = 1, min = 0x80, code = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) follow = 2, min = 0x800, code = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) follow = 3, min = 0x10000, code = c & 0x07;
        else return false;
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        if (i + follow >= text.size()) return false;
        for (std::size_t k = 1; k <= follow; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            code = (code << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values past Unicode are not UTF-8.
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += follow + 1;
    }
    return true;
}

}  // namespace

// Text that isn't valid UTF-8 is taken as Latin-1, where each byte is its own code point: E3
// becomes C3 A3. The JSON library's dump throws on invalid UTF-8, so strings pass through here
// first.
std::string as_utf8(std::string_view text) {
    if (is_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() * 2);
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string reply_json(std::string_view command, const char *reply) {
    Json j;
    j["comando"] = as_utf8(command);
    if (reply == nullptr) {
        j["erro"] = nullptr;
        return j.dump();
    }
    const std::string text = as_utf8(reply);
    // An error text of the library has no fields to split, so it goes under "erro" alone.
    if (exit_status_for_reply(text.c_str()) == EXIT_ERRO_LIB) {
        j["erro"] = text;
        return j.dump();
    }
    j["resposta"] = text;
    Json fields = Json::object();
    // These are views into text, which must outlive them. names is indexed by the position of each
    // value, so it needs at least as many entries as values.
    const std::vector<std::string_view> values = split_fields(text);
    const std::vector<std::string> names = field_names(command, text);
    for (std::size_t i = 0; i < values.size(); ++i) fields[names[i]] = std::string(values[i]);
    j["campos"] = std::move(fields);
    return j.dump();
}

std::string helper_json(std::string_view command, std::string_view text) {
    Json j;
    j["comando"] = as_utf8(command);
    j["resposta"] = as_utf8(text);
    return j.dump();
}

std::string error_json(std::string_view command, std::string_view message) {
    Json j;
    j["comando"] = as_utf8(command);
    j["erro"] = as_utf8(message);
    return j.dump();
}

}  // namespace ziduve::cli
