// The checks of this machine that tell why the SAT is out of reach: the
// settings in the current folder, the devices on the USB bus, the port's
// permissions and holders, the udev rule. `ziduve diagnostico` runs them
// all; the tool after a failed command, and ziduve-hub when the device did
// not answer at start, give the likely causes they find. Nothing here loads
// or calls the library. Linux.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "diagnose_settings.h"
#include "findings.h"

namespace ziduve::cli {

// The port the library will open, as the checks of the devices found it.
struct PortPlan {
    std::string path;  // empty: none to check
};

// Each appends its findings, OK ones too, in the order diagnostico shows
// them.
void check_settings(const IniReading &settings, std::vector<Finding> &out);
PortPlan check_devices(const IniReading &settings, std::vector<Finding> &out);
// Opens the port as the library does, and closes it at once.
void check_access(const PortPlan &plan, std::vector<Finding> &out);
void check_system(std::vector<Finding> &out);

// Where to look further, as the lines below end ("veja `ziduve diagnostico`").
extern const char *const SEE_DIAGNOSIS;

// What the checks of the settings, the devices and the access find wrong
// (their findings that are not OK): the likely reasons for a port that
// would not open.
std::vector<Finding> open_findings(const IniReading &settings);

// The seconds the library waits for the device's reply to command, as the
// reading sets them; 0 for a name that is no SAT command.
int timeout_seconds(const IniReading &reading, std::string_view command);

// Why the library answered command with reply, as lines for a person
// (Portuguese, no program name ahead): for the text of a port that would
// not open, one line per likely cause ("provável causa: TEXT; TODO") and
// then where to look further; for a device that did not answer, the wait
// it had; none for any other reply. Reads vezivevi.ini in the current
// folder with read_ini(…, callback), whose contract holds.
std::vector<std::string> failure_causes(std::string_view command, std::string_view reply, ReaderCallback callback);

}  // namespace ziduve::cli
