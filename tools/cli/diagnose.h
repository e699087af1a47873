// What stands between this machine and the SAT: the settings in the current
// folder, the devices on the USB bus, the port's permissions and holders,
// the udev rule and the library, each told with what to do about it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "closest_name.h"  // also the suggestions of the diagnosis
#include "findings.h"

namespace CLI {
class App;
}

namespace ziduve::cli {

// How diagnostico shows its findings, for the other guided checks
// (encerramento) to show theirs alike: one line each, "OK    check: text —
// o que fazer: todo", or the JSON array of {"verificacao", "estado",
// "mensagem", "o_que_fazer"}.
std::string findings_lines(const std::vector<Finding> &findings);
nlohmann::ordered_json findings_json(const std::vector<Finding> &findings);

// `ziduve diagnostico`: every check in order on standard output, one line
// each (or one JSON object), then the library's ConsultarSAT round trip.
// 0 when the device answered, 1 otherwise.
int run_diagnosis(bool json);

// The diagnostico command's options and description beyond the common ones
// (on Windows: --host PROGRAMA.exe).
void describe_diagnosis(CLI::App &command);

// The findings on standard output: one line each ("OK    check: text — o
// que fazer: todo"), or one JSON object {"verificacoes": [{"verificacao",
// "estado", "mensagem", "o_que_fazer"}, ...], "sat_respondeu"}. 0 when the
// device answered, 1 otherwise.
int report_findings(const std::vector<Finding> &findings, bool answered, bool json);

// After a command ended in the library's text for a port that would not
// open or a device that did not answer: the likely reason on standard
// error, and where to look further. Does nothing for other texts.
void explain_failure(std::string_view command, std::string_view reply);

// The seconds a command waits for the device at most, as vezivevi.ini in
// the current folder sets them (or their defaults); 0 for a name that is
// no SAT command. This and the others read the file with the library's
// reader, whose error callback is one for the process: call them before
// the library is loaded or after its last command.
int reply_timeout_seconds(std::string_view command);

}  // namespace ziduve::cli
