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
#include "diagnose_steps.h"
#include "settings_table.h"
#include "ziduve.h"

namespace ziduve::cli {

namespace {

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

bool is_auto(const std::string &port) { return port.rfind("AUTO", 0) == 0; }
bool is_api(const std::string &port) { return port.rfind("API", 0) == 0; }

std::string joined(const std::vector<std::string> &items) {
    std::string out;
    for (const std::string &i : items) out += (out.empty() ? "" : ", ") + i;
    return out;
}

void check_settings_file(const IniReading &s, const std::string &here, const std::string &no_file_todo,
                         std::vector<Finding> &out) {
    if (!s.present)
        out.push_back({"configuração", Level::Aviso,
                       "não há vezivevi.ini em " + here + ": a biblioteca usa os valores de fábrica (" +
                           settings_summary(s) + ")",
                       no_file_todo});
    else if (!s.read)
        out.push_back({"configuração", Level::Erro,
                       "vezivevi.ini em " + here + " não vale: " + s.problem +
                           "; a biblioteca usa os valores de fábrica (" + settings_summary(s) + ")",
                       "corrija o arquivo (o leitor da biblioteca escreve o mesmo erro em vezivevi.error)"});
    else {
        // The summary first, as bad as the worst of what follows it.
        Level worst = Level::Ok;
        for (const Finding &f : s.findings) worst = std::max(worst, f.level);
        out.push_back({"configuração", worst, "vezivevi.ini em " + here + ": a biblioteca usa " + settings_summary(s),
                       worst == Level::Ok ? "" : "veja as linhas seguintes"});
        out.insert(out.end(), s.findings.begin(), s.findings.end());
    }
}

Finding port_too_long_finding(const IniReading &s, const std::string &todo) {
    return {"porta", Level::Erro,
            "a biblioteca não abre " + s.port + ": o nome passa de " + std::to_string(settings::PORT_NAME_MAX) +
                " caracteres",
            todo};
}

bool check_consultation(std::vector<Finding> &out) {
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
                   text == TIMED_OUT ? "o SAT não respondeu: verifique se está ligado e se a porta é a dele"
                                     : "resolva os problemas acima"});
    return false;
}

void explain_failure(std::string_view command, std::string_view reply) {
    if (reply == OPEN_FAILED) {
        std::size_t shown = 0;
        for (const Finding &f : open_failure_findings()) {
            if (f.level == Level::Ok) continue;
            std::cerr << "ziduve: provável causa: " << f.text << (f.todo.empty() ? "" : "; " + f.todo) << "\n";
            ++shown;
        }
        if (shown == 0) std::cerr << "ziduve: a porta não abriu e nada aqui explica por quê; " << SEE_DIAGNOSIS << "\n";
        else std::cerr << "ziduve: " << SEE_DIAGNOSIS << "\n";
    } else if (reply == TIMED_OUT) {
        std::cerr << "ziduve: provável causa: o SAT não respondeu a " << command << " dentro de "
                  << reply_timeout_seconds(command) << " s (desligado, ocupado, ou a porta não é a dele); "
                  << SEE_DIAGNOSIS << "\n";
    }
}

int reply_timeout_seconds(std::string_view command) {
    const settings::Row *row = settings::find_setting("TIMEOUT", command);
    if (row == nullptr || tools::find_command(command) == nullptr) return 0;
    return current_settings().timeouts[row->command];
}

}  // namespace ziduve::cli
