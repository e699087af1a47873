// The library's log as entries: "TAG|level|message" once the 14-digit
// timestamp and its "|" are taken off. An entry ends at a line end that the
// next timestamp follows, so a logged document with line breaks of its own
// stays one entry.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace ziduve::test {

using LogEntries = std::vector<std::string>;

// True when text begins with a timestamp ("AAAAMMDDhhmmss|"). Inline: the
// tests of the log writer use it without the rig.
inline bool starts_with_timestamp(std::string_view text) {
    constexpr std::size_t STAMP_SIZE = 15;  // 14 digits and the "|"
    if (text.size() < STAMP_SIZE || text[STAMP_SIZE - 1] != '|') return false;
    return std::all_of(text.begin(), text.begin() + STAMP_SIZE - 1, [](char c) { return c >= '0' && c <= '9'; });
}

// The entries of text; a beginning without a timestamp is kept whole as the
// first entry.
LogEntries split_log(std::string_view text);

bool has_entry(const LogEntries &entries, const std::string &entry);

// The entries one a line, each cut at 300 characters, for failure messages.
std::string joined(const LogEntries &entries);

}  // namespace ziduve::test

// The logging assertion of the GoogleTest programs: the entry is in the
// log (or is not), and a failure shows the whole log.
#define EXPECT_LOGGED(entries, entry)                                                              \
    EXPECT_TRUE(::ziduve::test::has_entry(entries, entry)) << "missing: " << (entry) << "\nlog:\n" \
                                                           << ::ziduve::test::joined(entries)
#define EXPECT_NOT_LOGGED(entries, entry)                                                              \
    EXPECT_FALSE(::ziduve::test::has_entry(entries, entry)) << "unexpected: " << (entry) << "\nlog:\n" \
                                                            << ::ziduve::test::joined(entries)
