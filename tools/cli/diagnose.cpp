// ziduve diagnostico, and the reasons the tool adds to the library's texts.
#include "diagnose.h"

#include <chrono>
#include <iostream>

#include "cli.h"
#include "diagnose_checks.h"
#include "diagnose_settings.h"
#include "library_loader.h"
#include "result_texts.h"
#include "ziduve.h"

namespace ziduve::cli {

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
    const auto start = std::chrono::steady_clock::now();
    const char *reply = ConsultarSAT(GeraNumeroSessao());
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    const std::string text = reply ? reply : "";
    const std::string took = " em " + std::to_string(ms) + " ms";
    if (exit_status_for_reply(reply) != EXIT_ERRO_LIB) {
        const std::vector<std::string_view> f = split_fields(text);
        out.push_back(
            {"ConsultarSAT", Level::Ok,
             "o SAT respondeu " + std::string(f[1]) + " (" + (f.size() > 2 ? std::string(f[2]) : "") + ")" + took, ""});
        return true;
    }
    out.push_back({"ConsultarSAT", Level::Erro, "sem resposta do SAT: \"" + text + "\"" + took,
                   text == TEXT_TIMEOUT ? "o SAT não respondeu: verifique se está ligado e se a porta é a dele"
                                        : "resolva os problemas acima"});
    return false;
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

void explain_failure(std::string_view command, std::string_view reply) {
    for (const std::string &line : failure_causes(command, reply, ReaderCallback::Own))
        std::cerr << "ziduve: " << line << "\n";
}

int reply_timeout_seconds(std::string_view command) { return timeout_seconds(read_ini(INI_FILE), command); }

void describe_diagnosis(CLI::App &) {}

}  // namespace ziduve::cli
