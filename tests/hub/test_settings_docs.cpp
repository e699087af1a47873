// The documents of the hub's settings against their table (SETTINGS in
// tools/hub/config.h): the configuration reference of tools/hub/README.md
// gives every key with its default, and ziduve-hub.json(5) names every key
// (tools/hub/config-exemplo.json is held in test_config.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "source_text.h"

namespace ziduve::test {
namespace {

// The keys the documents give: every row but a section's and but a
// structured one whose keys are rows of their own (tls, compat).
bool documented_alone(const hub::SettingRow &row) {
    if (row.kind == hub::SettingKind::Section) return false;
    for (const hub::SettingRow &other : hub::SETTINGS)
        if (hub::section_of(other.path) == row.path) return false;
    return true;
}

std::string number_text(double value) {
    char out[32];
    auto [end, ec] = std::to_chars(out, out + sizeof out, value);
    return std::string(out, ec == std::errc() ? end : out);
}

std::vector<std::string> split(const std::string &text, const std::string &by) {
    std::vector<std::string> parts;
    for (std::size_t begin = 0;;) {
        const std::size_t at = text.find(by, begin);
        parts.push_back(text.substr(begin, at == std::string::npos ? std::string::npos : at - begin));
        if (at == std::string::npos) return parts;
        begin = at + by.size();
    }
}

// The reference table's default column for each key of its first column
// ("| `a`, `b` | 90, 512 | ..." gives a: 90, b: 512).
std::map<std::string, std::string> reference_defaults() {
    const std::string table = between(source_file("tools/hub/README.md"), "## Configuration reference", "|---", "\n");
    std::map<std::string, std::string> found;
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line) && line.rfind("| ", 0) == 0;) {
        const std::vector<std::string> cells = split(line.substr(2), " | ");
        if (cells.size() < 2) continue;
        std::vector<std::string> keys = split(cells[0], ", ");
        const std::vector<std::string> defaults = split(cells[1], ", ");
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const std::string key = keys[i].size() > 2 ? keys[i].substr(1, keys[i].size() - 2) : keys[i];
            found[key] = defaults.size() == keys.size() ? defaults[i] : cells[1];
        }
    }
    return found;
}

TEST(HubSettingsDocs, TheReferenceTableGivesEveryKeyWithItsDefault) {
    const std::map<std::string, std::string> shown = reference_defaults();
    std::size_t documented = 0;
    for (const hub::SettingRow &row : hub::SETTINGS) {
        if (!documented_alone(row)) continue;
        ++documented;
        const std::string path(row.path);
        const auto found = shown.find(path);
        ASSERT_NE(found, shown.end()) << path << " has no row in the configuration reference";
        if (row.kind == hub::SettingKind::Integer || row.kind == hub::SettingKind::OffOrMinutes) {
            EXPECT_EQ(found->second, number_text(row.default_number)) << path;
        } else if (!row.default_text.empty()) {
            EXPECT_EQ(found->second, "`" + std::string(row.default_text) + "`") << path;
        }
    }
    EXPECT_EQ(shown.size(), documented) << "a key of the reference that the table lacks";
}

// ziduve-hub.json(5): an entry (.TP) for each key of the top level, whose
// text names in bold each key of its section or structure.
TEST(HubSettingsDocs, TheManualPageNamesEveryKey) {
    std::map<std::string, std::vector<std::string>> bold;  // entry -> the bold words of its text
    std::istringstream lines(between(source_file("packaging/man/ziduve-hub.json.5"), ".SH CHAVES", ".TP", ".SH"));
    std::string entry;
    bool term_next = true;  // the first .TP is the one `between` starts after
    for (std::string line; std::getline(lines, line);) {
        if (line == ".TP") {
            term_next = true;
            continue;
        }
        std::istringstream words(line);
        std::string macro, word;
        words >> macro >> word;
        if (macro != ".B" && macro != ".BR") continue;
        if (!word.empty() && (word.back() == ',' || word.back() == ':')) word.pop_back();
        if (term_next) entry = word;
        else bold[entry].push_back(word);
        term_next = false;
        if (bold.count(entry) == 0) bold[entry];
    }
    for (const hub::SettingRow &row : hub::SETTINGS) {
        const std::string section(hub::section_of(row.path));
        const std::string path(row.path);
        SCOPED_TRACE(path);
        if (section.empty()) {
            EXPECT_TRUE(bold.count(path)) << "no entry";
        } else {
            const std::vector<std::string> &words = bold[section];
            const std::string key = path.substr(section.size() + 1);
            EXPECT_NE(std::find(words.begin(), words.end(), key), words.end()) << "not named under " << section;
        }
    }
}

}  // namespace
}  // namespace ziduve::test
