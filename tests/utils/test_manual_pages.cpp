// The manual pages against the tables they describe: vezivevi.ini(5) names
// each key of the library's settings table with its default, says which are
// read at load only, gives each [TIMEOUT] its floor and shows the Debian
// sample as its example; ziduve(3) lists the exports of the command list.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "command_list.h"
#include "settings_table.h"
#include "source_text.h"

namespace settings = ziduve::settings;
using ziduve::test::between;
using ziduve::test::source_file;

namespace {

// One key of the page: its term line (".BR KEY \" (padrão V)\"") and text.
struct Entry {
    std::string term;
    std::string text;
};

// The keys of each "SEÇÃO [NAME]" by "NAME:KEY", and the text of each
// section, from the roff source.
struct ManualSections {
    std::map<std::string, Entry> entries;
    std::map<std::string, std::string> texts;
};

ManualSections read_sections(const std::string &page) {
    ManualSections out;
    const std::string header = ".SH \"SEÇÃO [";
    std::string section;
    Entry *entry = nullptr;
    bool term_next = false;
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(header, 0) == 0) {
            section = line.substr(header.size(), line.find(']') - header.size());
            entry = nullptr;
            continue;
        }
        if (line.rfind(".SH", 0) == 0) section.clear();
        if (section.empty()) continue;
        out.texts[section] += line + "\n";
        if (line == ".TP") {
            term_next = true;
        } else if (term_next) {
            term_next = false;
            std::istringstream words(line);
            std::string macro, key;
            words >> macro >> key;
            entry = &out.entries[section + ":" + key];
            entry->term = line;
        } else if (entry != nullptr) {
            entry->text += line + "\n";
        }
    }
    return out;
}

std::string default_of(const settings::Row &row) {
    return row.kind == settings::Kind::Text ? row.missing_key.text : std::to_string(row.missing_key.number);
}

// The names in the parentheses that follow `after`, in order.
std::vector<std::string> listed_after(const std::string &page, const std::string &after) {
    const std::size_t at = page.find(after);
    if (at == std::string::npos) return {};
    const std::size_t open = page.find('(', at), close = page.find(')', open);
    std::vector<std::string> names;
    std::istringstream words(page.substr(open + 1, close - open - 1));
    for (std::string word; std::getline(words >> std::ws, word, ',');) names.push_back(word);
    return names;
}

}  // namespace

TEST(ManualPages, VeziveviIniNamesEachKeyWithItsDefaultAndWhenItIsRead) {
    const ManualSections page = read_sections(source_file("packaging/man/vezivevi.ini.5"));
    std::map<std::string, int> timeouts;  // what the page says of [TIMEOUT]: "Command seconds," or "."
    std::istringstream words(page.texts.count("TIMEOUT") ? page.texts.at("TIMEOUT") : "");
    for (std::string word, last; words >> word; last = word) {
        const std::size_t digits = word.find_first_not_of("0123456789");
        const bool seconds = digits > 0 && digits != std::string::npos && digits + 1 == word.size() &&
                             (word.back() == ',' || word.back() == '.');
        const bool command = !last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        });
        if (seconds && command) timeouts[last] = std::stoi(word);
    }

    std::map<std::string, int> floors;
    std::size_t keyed = 0;
    for (const settings::Row &row : settings::SETTINGS) {
        const std::string name = std::string(row.section) + ":" + row.key;
        SCOPED_TRACE(name);
        if (row.field == settings::Field::Timeout) {
            floors[row.key] = row.floor;
            continue;
        }
        ++keyed;
        const auto found = page.entries.find(name);
        ASSERT_NE(found, page.entries.end());
        const Entry &e = found->second;
        const std::string dflt = default_of(row);
        if (dflt.empty()) EXPECT_EQ(e.term.find("padrão"), std::string::npos) << e.term;
        else EXPECT_NE(e.term.find("(padrão " + dflt + ")"), std::string::npos) << e.term;
        EXPECT_EQ(e.text.find("Lido só ao carregar") != std::string::npos, !row.at_every_command) << e.text;
    }
    EXPECT_EQ(page.entries.size(), keyed) << "a key of the page that the table lacks";
    EXPECT_EQ(timeouts, floors);
}

// The page's example is the sample that the Debian package installs, its
// comments left out.
TEST(ManualPages, VeziveviIniExampleIsTheDebianSample) {
    std::string sample;
    std::istringstream lines(source_file("packaging/debian/vezivevi.ini"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(';', 0) != 0 && !(sample.empty() && line.empty())) sample += line + "\n";
    EXPECT_EQ(between(source_file("packaging/man/vezivevi.ini.5"), ".SH EXEMPLO", ".nf", ".fi"), sample);
}

TEST(ManualPages, ZiduveListsTheExportsOfTheCommandList) {
    const std::string page = source_file("packaging/man/ziduve.3");
#define ZIDUVE_NAME_OF(name, ...) #name,
    const std::vector<std::string> commands = {ZIDUVE_COMMAND_LIST(ZIDUVE_NAME_OF)};
    const std::vector<std::string> helpers = {ZIDUVE_HELPER_LIST(ZIDUVE_NAME_OF)};
#undef ZIDUVE_NAME_OF
    EXPECT_EQ(listed_after(page, "comandos do SAT"), commands);
    EXPECT_EQ(listed_after(page, "auxiliares"), helpers);
}
