/*
 * Cuts the log's text into entries at the line ends that close one, drops the timestamps, and
 * offers a search and a printable form of the result.
 */
#include "log_entries.h"

#include <algorithm>

namespace ziduve::test {

namespace {
constexpr std::size_t STAMP_SIZE = 15;  // 14 digits and the "|"
}

LogEntries split_log(std::string_view text) {
    LogEntries entries;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // A line end closes the entry when a timestamp follows it or when it is the last character
        // of the text. So "x\ny\n" after a timestamp gives the single entry "x\ny".
        while (end != std::string_view::npos && end + 1 < text.size() && !starts_with_timestamp(text.substr(end + 1)))
            end = text.find('\n', end + 1);
        const std::string_view entry = text.substr(at, end == std::string_view::npos ? end : end - at);
        entries.emplace_back(starts_with_timestamp(entry) ? entry.substr(STAMP_SIZE) : entry);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return entries;
}

bool has_entry(const LogEntries &entries, const std::string &entry) {
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

std::string joined(const LogEntries &entries) {
    std::string out;
    for (const std::string &e : entries) out += "  " + e.substr(0, 300) + "\n";
    return out;
}

}  // namespace ziduve::test
