// Text put into the tools' HTML pages (the hub's status page, the CF-e
// archive's report).
#pragma once

#include <string>
#include <string_view>

namespace ziduve::html {

// text for an element's content or a quoted attribute: the characters that
// would open or close markup or a quote, as entities.
inline std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace ziduve::html
