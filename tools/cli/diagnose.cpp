// ziduve diagnostico, and the reasons the tool adds to the library's texts.
#include "diagnose.h"

#include <iostream>

#include "cli.h"
#include "diagnose_checks.h"
#include "diagnose_settings.h"
#include "diagnose_steps.h"
#include "library_loader.h"
#include "ziduve.h"

namespace ziduve::cli {

IniReading current_settings() { return read_ini(INI_FILE); }

std::vector<Finding> open_failure_findings() { return open_findings(current_settings()); }

namespace {

// Loads the library (whose load routine may open the port: after the checks
// above) and asks the device; true when it answered.
bool check_round_trip(std::vector<Finding> &out) {
    std::string error;
    if (!load_library(error)) {
        out.push_back(
            {"biblioteca", Level::Erro, "não carrega " + library_file() + ": " + error, "instale o pacote libziduve4"});
        return false;
    }
    out.push_back({"biblioteca", Level::Ok, std::string(VersaoLib()) + " em " + loaded_library_path(), ""});
    return check_consultation(out);
}

}  // namespace

int run_diagnosis(bool json) {
    std::vector<Finding> findings;
    const IniReading settings = read_ini(INI_FILE);
    check_settings(settings, findings);
    const PortPlan plan = check_devices(settings, findings);
    check_access(plan, findings);
    check_system(findings);
    const bool answered = check_round_trip(findings);

    return report_findings(findings, answered, json);
}

void describe_diagnosis(CLI::App &) {}

}  // namespace ziduve::cli
