// The steps of the diagnosis that are the same on every system, for
// diagnose.cpp (Linux) and diagnose_win32.cpp to run among their own; in
// diagnose_common.cpp.
#pragma once

#include <string>
#include <vector>

#include "diagnose.h"
#include "diagnose_settings.h"

namespace ziduve::cli {

inline constexpr const char *INI_FILE = "vezivevi.ini";
// The library's texts for a port that would not open and a device that did
// not answer.
inline constexpr const char *OPEN_FAILED = "Erro ao tentar abrir a porta";
inline constexpr const char *TIMED_OUT = "Timeout durante a comunicação com o SAT.";

bool is_auto(const std::string &port);  // PORT = AUTO...: the library searches
bool is_api(const std::string &port);   // PORT = API...: the program sets it

// "a, b, c".
std::string joined(const std::vector<std::string> &items);

// The findings about vezivevi.ini read in folder here: none there (with
// no_file_todo, where to put it), not valid, or the summary as bad as the
// worst of the file's own findings, which follow it.
void check_settings_file(const IniReading &s, const std::string &here, const std::string &no_file_todo,
                         std::vector<Finding> &out);

// The finding for a PORT longer than the library opens (port_too_long),
// with todo, what to name instead.
Finding port_too_long_finding(const IniReading &s, const std::string &todo);

// ConsultarSAT through the loaded library, timed: its finding, and true
// when the device answered.
bool check_consultation(std::vector<Finding> &out);

// Per system (diagnose.cpp, diagnose_win32.cpp), for explain_failure and
// reply_timeout_seconds:
// vezivevi.ini in the current folder as the library will take it;
IniReading current_settings();
// every finding that may explain a port that would not open (those not OK
// are told);
std::vector<Finding> open_failure_findings();
// "veja `ziduve diagnostico`", with the program's name on this system.
extern const char *const SEE_DIAGNOSIS;

}  // namespace ziduve::cli
