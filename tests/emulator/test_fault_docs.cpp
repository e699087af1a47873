// The documents of the emulator's fault kinds against their table
// (FAULT_KINDS in tools/emulator/faults.h): the kinds table of
// tools/emulator/README.md and the list of docs/tool-emulator-and-device.md
// name every kind, in the table's order, and no other.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "faults.h"
#include "source_text.h"

namespace ziduve::test {
namespace {

// The kind's name of each `NAME` or `NAME=VALUE` in back quotes in text.
std::vector<std::string> kinds_in(const std::string &text) {
    std::vector<std::string> names;
    for (const std::string &span : back_quoted(text)) names.push_back(span.substr(0, span.find('=')));
    return names;
}

// The first cell of each row of a markdown table.
std::string first_cells(const std::string &table) {
    std::string cells;
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("| ", 0) == 0) cells += line.substr(0, line.find(" |", 2)) + "\n";
    return cells;
}

TEST(EmulatorFaultDocs, TheDocumentsNameEveryKindOfTheTable) {
    std::vector<std::string> want;
    for (const emu::FaultKindRow &row : emu::FAULT_KINDS) want.emplace_back(row.name);

    const std::string readme = source_file("tools/emulator/README.md");
    const std::size_t begin = readme.find("|---", readme.find("### Faults: `--fault"));
    ASSERT_NE(begin, std::string::npos);
    const std::string table = readme.substr(begin, readme.find("\n\n", begin) - begin);  // to its blank line
    EXPECT_EQ(kinds_in(first_cells(table)), want) << table;

    const std::string page = source_file("docs/tool-emulator-and-device.md");
    const std::size_t at = page.find("misbehave on purpose (");
    ASSERT_NE(at, std::string::npos);
    const std::string list = page.substr(at, page.find("; e.g.", at) - at);
    EXPECT_EQ(kinds_in(list), want) << list;
}

}  // namespace
}  // namespace ziduve::test
