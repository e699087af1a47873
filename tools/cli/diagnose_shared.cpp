/*
 * Turns what is already known about the settings and a failed command into findings and lines of
 * text, without touching the device or the file system by itself. A settings reading goes in and
 * findings are appended to the caller's vector; a library reply goes in and lines of likely causes
 * come back. Whatever needs more work, such as examining the port or finding the timeout, is
 * supplied by the caller as a function and called only if the reply asks for it. No state is kept
 * between calls.
 */
#include "diagnose_shared.h"

#include <algorithm>

#include "settings_table.h"

#include "result_texts.h"

namespace ziduve::cli {

// Both tests look at the beginning only and respect case, so "AUTO" with a suffix still counts as
// automatic.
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
        // std::max compares the enumerators themselves, so Level must stay declared from mildest
        // to worst. One Aviso and one Erro make the summary an Erro; no findings leave it Ok.
        for (const Finding &f : s.findings) worst = std::max(worst, f.level);
        out.push_back({"configuração", worst, "vezivevi.ini em " + here + ": a biblioteca usa " + settings_summary(s),
                       worst == Level::Ok ? "" : "veja as linhas seguintes"});
        out.insert(out.end(), s.findings.begin(), s.findings.end());
    }
}

// Does not measure the name itself: the caller decides first, with port_too_long.
Finding port_too_long_finding(const IniReading &s, const std::string &todo) {
    return {"porta", Level::Erro,
            "a biblioteca não abre " + s.port + ": o nome passa de " + std::to_string(settings::PORT_NAME_MAX) +
                " caracteres",
            todo};
}

// Compares the whole reply with two known texts; any other reply gives an empty vector and calls
// neither function.
std::vector<std::string> failure_cause_lines(std::string_view command, std::string_view reply,
                                             const std::function<std::vector<Finding>()> &open_problems,
                                             const std::function<int()> &timeout, std::string_view see) {
    std::vector<std::string> lines;
    if (reply == TEXT_OPEN_FAILED) {
        for (const Finding &f : open_problems())
            if (f.level != Level::Ok)
                lines.push_back("provável causa: " + f.text + (f.todo.empty() ? "" : "; " + f.todo));
        // If no finding is worse than Ok, one line says so and points onward; otherwise the
        // pointer becomes a line of its own after the causes.
        if (lines.empty()) lines.push_back("a porta não abriu e nada aqui explica por quê; " + std::string(see));
        else lines.emplace_back(see);
    } else if (reply == TEXT_TIMEOUT) {
        lines.push_back("provável causa: o SAT não respondeu a " + std::string(command) + " dentro de " +
                        std::to_string(timeout()) + " s (desligado, ocupado, ou a porta não é a dele); " +
                        std::string(see));
    }
    return lines;
}

}  // namespace ziduve::cli
