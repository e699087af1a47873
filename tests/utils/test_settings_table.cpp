// The documents and samples that show the settings, against the one table
// (src/shared/settings_table.h): docs/configuration.md's block is the
// table's sample file, and LEIAME.txt, the Windows and Debian samples, the
// fuzz seed and the demo's file name the table's keys with its sample values
// and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "settings_table.h"
#include "source_text.h"

namespace settings = ziduve::settings;
using ziduve::test::between;
using ziduve::test::source_file;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;  // "SECTION:KEY", value

bool is_name(const std::string &word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    });
}

// "[SECTION]" headers and "KEY = VALUE" pairs, wherever they stand on a
// line (LEIAME.txt has two to a line); the comments are left out.
Entries entries_of(const std::string &text) {
    Entries found;
    std::string section;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        line = line.substr(0, line.find(';'));
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string word; in >> word;) words.push_back(word);
        for (std::size_t i = 0; i < words.size(); ++i) {
            const std::string &w = words[i];
            if (w.size() > 2 && w.front() == '[' && w.back() == ']') section = w.substr(1, w.size() - 2);
            else if (is_name(w) && i + 2 < words.size() && words[i + 1] == "=") {
                found.emplace_back(section + ":" + w, words[i + 2]);
                i += 2;
            }
        }
    }
    return found;
}

// The table's rows with their sample values: those of each section named
// ("DEBUG"), and each row named by its section and key ("TIMEOUT:AtivarSAT").
std::map<std::string, std::string> sample_entries(std::initializer_list<std::string_view> rows) {
    std::map<std::string, std::string> want;
    for (const settings::Row &row : settings::SETTINGS) {
        const std::string name = std::string(row.section) + ":" + row.key;
        for (std::string_view r : rows)
            if (r == row.section || r == name) want[name] = row.sample;
    }
    return want;
}

std::map<std::string, std::string> as_map(const Entries &entries) {
    std::map<std::string, std::string> map;
    for (const auto &[key, value] : entries) EXPECT_TRUE(map.emplace(key, value).second) << key << " twice";
    return map;
}

}  // namespace

TEST(SettingsTable, ConfigurationPageBlockIsTheTablesSampleFile) {
    const std::string page = source_file("docs/configuration.md");
    EXPECT_EQ(between(page, "# Configuration: `vezivevi.ini`", "```ini", "```"), settings::sample_ini("AUTO", true));
}

TEST(SettingsTable, SamplesNameTheTablesKeysWithItsSampleValues) {
    struct Case {
        const char *file;
        std::string text;
        std::initializer_list<std::string_view> rows;
        std::map<std::string, std::string> other_values{};  // where the file differs from the sample
    };
    const std::string leiame = source_file("packaging/windows/LEIAME.txt");
    const Case cases[] = {
        {"LEIAME.txt", between(leiame, "Configuração: vezivevi.ini", "--", "O log"), {"DEBUG", "DEVICE", "TIMEOUT"}},
        {"packaging/windows/vezivevi.ini", source_file("packaging/windows/vezivevi.ini"), {"DEBUG", "DEVICE"}},
        {"packaging/debian/vezivevi.ini",
         source_file("packaging/debian/vezivevi.ini"),
         {"DEBUG", "DEVICE", "TIMEOUT:EnviarDadosVenda"}},
        {"fuzz/corpus/fuzz_config/vezivevi.ini",
         source_file("fuzz/corpus/fuzz_config/vezivevi.ini"),
         {"DEBUG", "DEVICE", "TIMEOUT"}},
        // The demo's file: the keys it needs, the emulator's port in place
        // of AUTO.
        {"scripts/demo.sh",
         between(source_file("scripts/demo.sh"), "# Our own configuration", "cat >vezivevi.ini <<EOF", "EOF"),
         {"DEBUG:LOG_ENABLE", "DEBUG:LOG_LEVEL", "DEBUG:LOG_FILE", "DEVICE:PORT", "DEVICE:KEEP_OPEN"},
         {{"DEVICE:PORT", "\"$port\""}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::map<std::string, std::string> want = sample_entries(c.rows);
        for (const auto &[name, value] : c.other_values) want.at(name) = value;
        EXPECT_EQ(as_map(entries_of(c.text)), want);
    }
}

TEST(SettingsTable, SampleValuesAreTakenAsWritten) {
    for (const settings::Row &row : settings::SETTINGS) {
        SCOPED_TRACE(row.key);
        EXPECT_NE(settings::find_section(row.section), nullptr);
        EXPECT_EQ(settings::find_setting(row.section, row.key), &row);
        if (row.kind != settings::Kind::Text) {
            EXPECT_TRUE(settings::library_value(row, row.sample).as_written);
        }
    }
}

TEST(SettingsTable, LibraryValueSaysWhatTheReaderHolds) {
    const settings::Row &keep_open = *settings::find_setting("device", "keep_open");
    const settings::Row &consultar = *settings::find_setting("TIMEOUT", "consultarsat");
    const settings::Row &level = *settings::find_setting("DEBUG", "LOG_LEVEL");
    struct Case {
        const settings::Row &row;
        const char *text;
        int32_t number;
        bool as_written;
    };
    const Case cases[] = {
        {keep_open, "0", 0, true},    {keep_open, "yes", 1, true},   {keep_open, "sim", 1, false},
        {keep_open, "", 1, false},    {keep_open, nullptr, 1, true}, {consultar, "0x3C", 60, true},
        {consultar, "010", 8, true},  {consultar, "2", 3, false},    {consultar, "30s", 30, false},
        {consultar, "abc", 3, false}, {consultar, "12 ", 12, true},  {consultar, "4294967296", INT32_MAX, false},
        {level, "-7", -7, true},      {level, "high", 0, false},     {level, nullptr, 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.row.key) + " = " + (c.text ? c.text : "(missing)"));
        const settings::Reading got = settings::library_value(c.row, c.text);
        EXPECT_EQ(got.number, c.number);
        EXPECT_EQ(got.as_written, c.as_written);
    }
}
