// What the diagnosis prints on every system, and the nearest known name.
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

std::string closest_name(std::string_view typed, const std::vector<std::string> &known) {
    auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    std::string best;
    std::size_t best_distance = std::string::npos;
    for (const std::string &name : known) {
        // Levenshtein distance, letters compared without case.
        std::vector<std::size_t> row(name.size() + 1);
        for (std::size_t j = 0; j <= name.size(); ++j) row[j] = j;
        for (std::size_t i = 1; i <= typed.size(); ++i) {
            std::size_t diagonal = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= name.size(); ++j) {
                const std::size_t above = row[j];
                const bool same = lower(typed[i - 1]) == lower(name[j - 1]);
                row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
                diagonal = above;
            }
        }
        if (row[name.size()] < best_distance) {
            best_distance = row[name.size()];
            best = name;
        }
    }
    // Close means a slip of a few letters, not another word.
    const std::size_t allowed = std::max<std::size_t>(2, best.size() / 4);
    return best_distance <= allowed ? best : std::string();
}

}  // namespace ziduve::cli
