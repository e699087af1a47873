// What the diagnosis says alike on Linux, on Windows and in ziduve-hub's
// log: the findings about vezivevi.ini and a port name too long, and the
// words after the library answered with the text of a port that would not
// open or of a device that did not answer. Portable: each system gives its
// own checks.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnose_settings.h"
#include "findings.h"

namespace ziduve::cli {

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

// For the open-failure text, one line per finding of open_problems() that is
// not OK ("provável causa: TEXT; TODO"), then `see`; a line saying nothing
// here explains it when none is. For the timeout text, the wait the device
// had (timeout(), in seconds) and `see`. Nothing for any other reply. The
// lines carry no program name. The callbacks run only when needed.
std::vector<std::string> failure_cause_lines(std::string_view command, std::string_view reply,
                                             const std::function<std::vector<Finding>()> &open_problems,
                                             const std::function<int()> &timeout, std::string_view see);

}  // namespace ziduve::cli
