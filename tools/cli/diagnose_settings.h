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
#include "diagnose.h"

namespace ziduve::cli {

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

// Reads file (a path) with the library's reader. It installs iniparser's
// error callback, one for the process: call it before the library is
// loaded or after its last command.
IniReading read_ini(const std::string &file);

// "PORT = AUTO, KEEP_OPEN = 0, log desligado": what the library uses.
std::string settings_summary(const IniReading &reading);

// A PORT that names a port (not AUTO nor API) longer than the library opens.
bool port_too_long(const IniReading &reading);

}  // namespace ziduve::cli
