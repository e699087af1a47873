// The library's settings in vezivevi.ini, once: one row per setting with
// where it is, what it holds, its defaults, its floor and when it is read,
// and the rules by which the library turns a value of the file into what it
// uses. Needs only the standard library and command_list.h, so that the
// library's reader, the tool's diagnosis (Linux and Windows), the emulator's
// ini writer, the benchmarks and the tests all read the same rows; the
// documented samples (docs/configuration.md, LEIAME.txt, the Windows sample
// file, the fuzz seed) are held equal to it by
// tests/utils/test_settings_table.cpp.
//
// Interface (kept stable for the tools that build on it):
//   SECTIONS, SETTINGS        the sections and the rows, in the file's order
//   find_section, find_setting  a row by its names, matched without case
//   read_boolean, read_integer  the reader's rules for one value
//   library_value             what the library holds for a value of the
//                             file, and whether that is the value as written
//   sample_ini                the documented sample file
//   ini_text                  a file of the table's rows with the values
//                             a writer gives them
#pragma once

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "command_list.h"

namespace ziduve::settings {

enum class Kind { Boolean, Integer, Text };

// The field of the library's record that a row fills.
enum class Field { LogEnable, LogFile, LogLevel, Port, KeepOpen, Timeout };

inline constexpr int32_t NO_FLOOR = INT32_MIN;

// The longest port name that the library opens (its port manager holds 20
// bytes with the terminator); a longer one is refused, never cut.
inline constexpr std::size_t PORT_NAME_MAX = 19;
// The longest texts that the record holds; a longer value is cut there.
inline constexpr std::size_t PORT_TEXT_MAX = 127;
inline constexpr std::size_t LOG_FILE_MAX = 1023;

struct Value {
    int32_t number;    // Boolean and Integer
    const char *text;  // Text
};

struct Row {
    const char *section;  // as documented (upper case); the reader ignores case
    const char *key;
    Kind kind;
    Field field;
    unsigned command;  // Field::Timeout: the command's index in ZIDUVE_COMMAND_LIST
    // Without a file. Where set_at_load is false the library leaves the
    // field at its load-time zero, which no_file then says.
    Value no_file;
    bool set_at_load;
    Value missing_key;      // a file that was read lacks the key (or holds it without a value)
    int32_t floor;          // Integer: a smaller number is raised to it; NO_FLOOR for none
    std::size_t longest;    // Text: the longest value held as written
    bool at_every_command;  // re-read at every command; else at load only
    const char *sample;     // the value in the documented sample file
    const char *note;       // the sample's comment on the line, or ""
};

struct Section {
    const char *name;
    const char *note;  // the sample's comment line under the header, or ""
};

inline constexpr Section SECTIONS[] = {
    {"DEBUG", ""},
    {"DEVICE", ""},
    {"TIMEOUT", "seconds; each value is also the floor (a comment cannot follow a section name)"},
};

namespace detail {
constexpr Value number(int32_t n) { return {n, nullptr}; }
constexpr Value text(const char *t) { return {0, t}; }
constexpr unsigned NOT_A_COMMAND = UINT_MAX;
}  // namespace detail

// clang-format off
inline constexpr Row SETTINGS[] = {
    {"DEBUG", "LOG_ENABLE", Kind::Boolean, Field::LogEnable, detail::NOT_A_COMMAND,
     detail::number(0), true, detail::number(0), NO_FLOOR, 0, true,
     "1", "boolean: 1/y/t on, 0/n/f off"},
    {"DEBUG", "LOG_LEVEL", Kind::Integer, Field::LogLevel, detail::NOT_A_COMMAND,
     detail::number(0), false, detail::number(1), NO_FLOOR, 0, true,
     "1", "1 normal, 2 whole messages"},
    {"DEBUG", "LOG_FILE", Kind::Text, Field::LogFile, detail::NOT_A_COMMAND,
     detail::text("stdout"), true, detail::text(""), NO_FLOOR, LOG_FILE_MAX, true,
     "sat.log", "a file, or stdout / stderr"},
    {"DEVICE", "PORT", Kind::Text, Field::Port, detail::NOT_A_COMMAND,
     detail::text("AUTO"), true, detail::text("AUTO"), NO_FLOOR, PORT_NAME_MAX, false,
     "AUTO", "AUTO (search the SAT), API (host calls SetPortaSAT), or a port: ttyACM0, /dev/ttyACM0"},
    {"DEVICE", "KEEP_OPEN", Kind::Boolean, Field::KeepOpen, detail::NOT_A_COMMAND,
     detail::number(0), false, detail::number(1), NO_FLOOR, 0, false,
     "1", "keep the port open between commands (read at load only)"},
#define ZIDUVE_TIMEOUT_ROW(name, wire, timeout, ...)                                 \
    {"TIMEOUT", #name, Kind::Integer, Field::Timeout, command_list::index_of(command_list::CommandId::name), \
     detail::number(timeout), true, detail::number(timeout), timeout, 0, true, #timeout, ""},
    ZIDUVE_COMMAND_LIST(ZIDUVE_TIMEOUT_ROW)
#undef ZIDUVE_TIMEOUT_ROW
};
// clang-format on

inline constexpr std::size_t SETTING_COUNT = sizeof SETTINGS / sizeof SETTINGS[0];

constexpr bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
        const char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 'a' + 'A') : b[i];
        if (x != y) return false;
    }
    return true;
}

// The section of that name (without case), or nullptr.
constexpr const Section *find_section(std::string_view name) {
    for (const Section &s : SECTIONS)
        if (same_name(s.name, name)) return &s;
    return nullptr;
}

// The row of that section and key (without case), or nullptr.
constexpr const Row *find_setting(std::string_view section, std::string_view key) {
    for (const Row &r : SETTINGS)
        if (same_name(r.section, section) && same_name(r.key, key)) return &r;
    return nullptr;
}

// The reader's boolean rule: 1 for a text that starts with 1, y, Y, t or T,
// 0 for one that starts with 0, n, N, f or F, else the fallback.
constexpr int32_t read_boolean(const char *text, int32_t fallback) {
    switch (text[0]) {
    case '1':
    case 'y':
    case 'Y':
    case 't':
    case 'T': return 1;
    case '0':
    case 'n':
    case 'N':
    case 'f':
    case 'F': return 0;
    default: return fallback;
    }
}

// The reader's integer rule: C's strtol with base 0 (0x3C is 60, 010 is 8),
// a number beyond 32 bits held at the nearest end of their range (the
// plain narrowing would turn 4294967296 s into 0 s, and differ between
// Linux and Windows).
inline int32_t read_integer(const char *text) {
    const long long n = std::strtoll(text, nullptr, 0);
    return n > INT32_MAX ? INT32_MAX : n < INT32_MIN ? INT32_MIN : static_cast<int32_t>(n);
}

// What the library holds for a Boolean or Integer row given text, the
// file's value (nullptr: the key is missing), and whether that is the value
// as written: false for a boolean that is not one of the rule's words, and
// for an integer that is not a whole number (letters after it, none at all),
// lies beyond 32 bits or below the row's floor.
struct Reading {
    int32_t number;
    bool as_written;
};

inline Reading library_value(const Row &row, const char *text) {
    if (text == nullptr) return {row.missing_key.number, true};
    if (row.kind == Kind::Boolean) {
        const int32_t unset = -1;
        const int32_t got = read_boolean(text, unset);
        return got == unset ? Reading{row.missing_key.number, false} : Reading{got, true};
    }
    const int32_t read = read_integer(text);
    const int32_t held = read >= row.floor ? read : row.floor;
    errno = 0;
    char *end = nullptr;
    const long long wide = std::strtoll(text, &end, 0);
    const bool out_of_range = errno == ERANGE || wide < INT32_MIN || wide > INT32_MAX;
    bool whole = end != text;
    for (const char *p = end; whole && *p != '\0'; ++p)
        if (std::isspace(static_cast<unsigned char>(*p)) == 0) whole = false;
    return {held, whole && !out_of_range && read >= row.floor};
}

// The documented sample file: every row with its sample value (PORT the
// given one, LOG_ENABLE as log_on says), its comment at column 25, the
// sections in order with a blank line between them.
inline std::string sample_ini(std::string_view port = "AUTO", bool log_on = true) {
    constexpr std::size_t COMMENT_COLUMN = 24;
    std::string out;
    const char *section = nullptr;
    for (const Row &r : SETTINGS) {
        if (section == nullptr || std::string_view(section) != r.section) {
            if (section != nullptr) out += "\n";
            section = r.section;
            out += "[" + std::string(section) + "]\n";
            const Section *s = find_section(section);
            if (s != nullptr && s->note[0] != '\0') out += "; " + std::string(s->note) + "\n";
        }
        std::string line = std::string(r.key) + " = ";
        if (r.field == Field::Port) line += port;
        else if (r.field == Field::LogEnable) line += log_on ? "1" : "0";
        else line += r.sample;
        if (r.note[0] != '\0') {
            if (line.size() < COMMENT_COLUMN) line.append(COMMENT_COLUMN - line.size(), ' ');
            else line += ' ';
            line += "; " + std::string(r.note);
        }
        out += line + "\n";
    }
    return out;
}

// A vezivevi.ini of the table's rows in their order, for the programs and
// tests that write one: value_of(row) gives the row's value as it goes
// after "KEY = " (std::nullopt: no line for it), each section's header
// coming before its first line. The writer quotes what needs it.
template <class ValueOf>
std::string ini_text(ValueOf value_of) {
    std::string out;
    std::string_view section;
    for (const Row &row : SETTINGS) {
        const std::optional<std::string> value = value_of(row);
        if (!value) continue;
        if (section != row.section) {
            out += std::string(section.empty() ? "" : "\n") + "[" + row.section + "]\n";
            section = row.section;
        }
        out += std::string(row.key) + " = " + *value + "\n";
    }
    return out;
}

}  // namespace ziduve::settings
