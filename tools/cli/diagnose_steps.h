// The steps of the diagnosis that are the same on every system, for
// diagnose.cpp (Linux) and diagnose_win32.cpp to run among their own; in
// diagnose_common.cpp.
#pragma once

#include <string>
#include <vector>

#include "diagnose.h"
#include "diagnose_settings.h"
#include "diagnose_shared.h"

namespace ziduve::cli {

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
