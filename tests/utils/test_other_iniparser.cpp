// The configuration reader against another build of iniparser 4: the same
// functions, a dictionary of another layout. This program links the reader
// and the log writer with the stand-in below instead of iniparser, whose
// dictionary begins with values that are no sizes or pointers, so that a
// reader that looked into the dictionary itself would read garbage.
#include <gtest/gtest.h>
#include <iniparser.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_files.h"
#include "utils/utils.h"

namespace {

// What the stand-in's next load yields: iniparser's form of each entry (a
// section without a value, "section:key" in lower case with its value).
std::vector<std::pair<std::string, const char *>> entries;

struct OtherDictionary {
    uint64_t unlike_iniparsers[6];  // where iniparser keeps its count, size and arrays
    std::vector<std::pair<std::string, const char *>> entries;
};

const OtherDictionary &other(const dictionary *d) { return *reinterpret_cast<const OtherDictionary *>(d); }

std::string lower(const char *text) {
    std::string out(text);
    for (char &c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

bool is_section(const std::string &key) { return key.find(':') == std::string::npos; }

}  // namespace

extern "C" {

dictionary *iniparser_load(const char *) {
    auto *d = new OtherDictionary{{}, entries};
    for (uint64_t &v : d->unlike_iniparsers) v = 0xA5A5A5A5A5A5A5A5u;
    return reinterpret_cast<dictionary *>(d);
}

void iniparser_freedict(dictionary *d) { delete reinterpret_cast<OtherDictionary *>(d); }

void iniparser_set_error_callback(int (*)(const char *, ...)) {}

const char *iniparser_getstring(const dictionary *d, const char *key, const char *def) {
    const std::string wanted = lower(key);
    for (const auto &[name, value] : other(d).entries) {
        if (name == wanted) return value;
    }
    return def;
}

int iniparser_getnsec(const dictionary *d) {
    int n = 0;
    for (const auto &entry : other(d).entries) n += is_section(entry.first) ? 1 : 0;
    return n;
}

const char *iniparser_getsecname(const dictionary *d, int n) {
    for (const auto &entry : other(d).entries) {
        if (is_section(entry.first) && n-- == 0) return entry.first.c_str();
    }
    return nullptr;
}

int iniparser_getsecnkeys(const dictionary *d, const char *s) {
    const std::string prefix = lower(s) + ":";
    int n = 0;
    for (const auto &entry : other(d).entries) n += entry.first.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

const char **iniparser_getseckeys(const dictionary *d, const char *s, const char **keys) {
    const std::string prefix = lower(s) + ":";
    int n = 0;
    for (const auto &entry : other(d).entries) {
        if (entry.first.rfind(prefix, 0) == 0) keys[n++] = entry.first.c_str();
    }
    return keys;
}

}  // extern "C"

namespace {

using namespace ziduve;

TEST(OtherIniparserBuild, SettingsAndTheDumpComeThroughItsFunctionsOnly) {
    ScratchDir dir;
    entries = {{"debug", nullptr},   {"debug:log_enable", "1"},      {"debug:log_file", "dump.log"},
               {"device", nullptr},  {"device:port", "COM3"},        {"device:keep_open", "0"},
               {"timeout", nullptr}, {"timeout:consultarsat", "12"}, {"timeout:extrairlogs", nullptr}};
    // The load routine's order, from the zero state of a fresh process (each
    // test runs in one of its own; the library's reset hook needs the port
    // layer, which this program does not link).
    set_default_conf();
    ASSERT_EQ(parse_ini_file(INI_FILE_NAME, 0), 0);
    EXPECT_EQ(config.log_enable, 1);
    EXPECT_EQ(config.log_level, 1);
    EXPECT_STREQ(config.port, "COM3");
    EXPECT_EQ(config.keep_open, 0);
    EXPECT_EQ(config.timeouts[command_list::index_of(command_list::CommandId::ConsultarSAT)], 12);
    EXPECT_EQ(config.timeouts[command_list::index_of(command_list::CommandId::ExtrairLogs)], 40);

    std::vector<std::string> lines;
    std::istringstream log(read_file("dump.log"));
    for (std::string line; std::getline(log, line);) lines.push_back(line.size() > 15 ? line.substr(15) : line);
    EXPECT_EQ(lines, (std::vector<std::string>{"LIB|info|debug:log_enable=[1]", "LIB|info|debug:log_file=[dump.log]",
                                               "LIB|info|device:port=[COM3]", "LIB|info|device:keep_open=[0]",
                                               "LIB|info|timeout:consultarsat=[12]"}));
}

}  // namespace
