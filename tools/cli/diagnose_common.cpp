// What the diagnosis prints on every system.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "cli.h"
#include "diagnose.h"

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

}  // namespace ziduve::cli
