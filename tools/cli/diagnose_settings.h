// vezivevi.ini as the library will take it: what the library holds for each
// setting (row by row of src/shared/settings_table.h, with the library's own
// rules for a value), and a finding for each name the library does not know
// and each value it will not take as written. Portable: iniparser and the
// standard library only.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "command_list.h"
#include "findings.h"

namespace ziduve::cli {

// Where the library reads its settings: the current folder.
inline constexpr const char *INI_FILE = "vezivevi.ini";

struct IniReading {
    bool present = false;  // the file exists
    bool read = false;     // the reader took it
    std::string problem;   // what the reader said, or why it could not read
    // What the library holds: the no-file defaults until a file is read.
    std::string port;
    bool keep_open = false;
    bool log_enable = false;
    int log_level = 0;
    std::string log_file;
    std::array<int, command_list::COUNT> timeouts{};  // indexed as ZIDUVE_COMMAND_LIST
    // The file's unknown sections and keys, values not taken as written, a
    // port name too long to be opened: AVISO or ERRO, check "configuração".
    std::vector<Finding> findings;
};

// Where iniparser's complaints about a malformed file go. Its error
// callback is one for the process, and iniparser cannot give back the one
// installed: whatever replaces the library's (which writes vezivevi.error)
// stays in its place for good.
enum class ReaderCallback {
    // Installs the reading's own, which keeps them for `problem`: before the
    // library is loaded or after its last command only (the tool).
    Own,
    // Leaves the installed one, in a process that has loaded the library the
    // library's own, which writes them to vezivevi.error; `problem` then says
    // only that the reader refused the file. Only between the library's
    // calls, on the thread that makes them (the callback is then the
    // library's too).
    Leave,
};

// Reads file (a path) with the library's reader, its complaints handled as
// `callback` says.
IniReading read_ini(const std::string &file, ReaderCallback callback = ReaderCallback::Own);

// "PORT = AUTO, KEEP_OPEN = 0, log desligado": what the library uses.
std::string settings_summary(const IniReading &reading);

// A PORT that names a port (not AUTO nor API) longer than the library opens.
bool port_too_long(const IniReading &reading);

}  // namespace ziduve::cli
