// What the diagnosis prints on every system.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "cli.h"
#include "commands.h"
#include "diagnose.h"
#include "diagnose_shared.h"
#include "diagnose_steps.h"
#include "result_texts.h"
#include "settings_table.h"
#include "ziduve.h"

namespace ziduve::cli {

namespace {

// The switch names each level without a default case. The empty string after it covers a value
// outside those three, so the function returns a valid pointer on every path.
const char *level_word(Level l) {
    switch (l) {
    case Level::Ok: return "OK";
    case Level::Aviso: return "AVISO";
    case Level::Erro: return "ERRO";
    }
    return "";
}

}  // namespace

std::string findings_lines(const std::vector<Finding> &findings) {
    std::string text;
    for (const Finding &f : findings) {
        char head[32];
        std::snprintf(head, sizeof head, "%-6s", level_word(f.level));
        text += head + f.check + ": " + f.text + (f.todo.empty() ? "" : " — o que fazer: " + f.todo) + "\n";
    }
    return text;
}

// Starts from an explicit array, so an empty vector gives [] and not null. The message and the
// advice pass through as_utf8 because they can carry text from a file or from the device, and
// dump() throws by default on a string that is not valid UTF-8.
nlohmann::ordered_json findings_json(const std::vector<Finding> &findings) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Finding &f : findings) {
        nlohmann::ordered_json item;
        item["verificacao"] = f.check;
        item["estado"] = level_word(f.level);
        item["mensagem"] = as_utf8(f.text);
        item["o_que_fazer"] = as_utf8(f.todo);
        list.push_back(std::move(item));
    }
    return list;
}

// The exit status comes from answered alone: findings at level Erro still end in EXIT_SUCESSO when
// the SAT replied.
int report_findings(const std::vector<Finding> &findings, bool answered, bool json) {
    std::string text;
    if (json) {
        nlohmann::ordered_json j;
        j["verificacoes"] = findings_json(findings);
        j["sat_respondeu"] = answered;
        text = j.dump();
    } else {
        text = findings_lines(findings);
    }
    write_output(text);
    return answered ? EXIT_SUCESSO : EXIT_ERRO_SAT;
}

bool check_consultation(std::vector<Finding> &out) {
    // The steady clock does not jump when the system time is set, so the milliseconds shown are
    // real elapsed time.
    const auto start = std::chrono::steady_clock::now();
    const char *reply = ConsultarSAT(GeraNumeroSessao());
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // A null reply becomes an empty text here, since a std::string must not be built from a null
    // pointer. The fields split below are views, so text has to outlive them.
    const std::string text = reply ? reply : "";
    const std::string took = " em " + std::to_string(ms) + " ms";
    if (exit_status_for_reply(reply) != EXIT_ERRO_LIB) {
        const std::vector<std::string_view> f = split_fields(text);
        out.push_back(
            {"ConsultarSAT", Level::Ok,
             "o SAT respondeu " + std::string(f[1]) + " (" + (f.size() > 2 ? std::string(f[2]) : "") + ")" + took, ""});
        return true;
    }
    // Only the timeout text gets advice about the device itself. The other failures send the
    // reader to "os problemas acima", which makes sense only when the other checks were reported
    // first.
    out.push_back({"ConsultarSAT", Level::Erro, "sem resposta do SAT: \"" + text + "\"" + took,
                   text == TEXT_TIMEOUT ? "o SAT não respondeu: verifique se está ligado e se a porta é a dele"
                                        : "resolva os problemas acima"});
    return false;
}

// Passes the two costly steps as callables, so the port checks run only for a port that did not
// open and the settings are read only for a timeout. Lines go to stderr, apart from the command's
// normal output.
void explain_failure(std::string_view command, std::string_view reply) {
    for (const std::string &line : failure_cause_lines(
             command, reply, open_failure_findings, [&] { return reply_timeout_seconds(command); }, SEE_DIAGNOSIS))
        std::cerr << "ziduve: " << line << "\n";
}

// Both lookups must succeed before row->command is used as an index: a name found in just one of
// the two tables gives 0.
int reply_timeout_seconds(std::string_view command) {
    const settings::Row *row = settings::find_setting("TIMEOUT", command);
    if (row == nullptr || tools::find_command(command) == nullptr) return 0;
    return current_settings().timeouts[row->command];
}

}  // namespace ziduve::cli
