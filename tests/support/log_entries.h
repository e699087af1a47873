// The library's log as entries: "TAG|level|message" once the 14-digit
// timestamp and its "|" are taken off. An entry ends at a line end that the
// next timestamp follows, so a logged document with line breaks of its own
// stays one entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ziduve::test {

using LogEntries = std::vector<std::string>;

// True when text begins with a timestamp ("AAAAMMDDhhmmss|").
bool starts_with_timestamp(std::string_view text);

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
