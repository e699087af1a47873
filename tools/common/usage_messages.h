// The command-line tools' own words for a command line CLI11 refused: in
// Portuguese, and never with a value from the line, since a value typed in
// the wrong place may be an activation code.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ziduve::tools {

// The help in Portuguese: CLI11's own words for its headings and value
// kinds, and the help flag.
inline void portuguese_help(CLI::App &app) {
    app.option_defaults()->group("Opções");
    app.set_help_flag("-h,--help", "mostra esta ajuda e sai");
    auto formatter = app.get_formatter();
    formatter->label("Usage", "Uso");
    formatter->label("OPTIONS", "OPÇÕES");
    formatter->label("SUBCOMMAND", "COMANDO");
    formatter->label("SUBCOMMANDS", "COMANDOS");
    formatter->label("REQUIRED", "(obrigatória)");
    formatter->label("INT", "N");
    formatter->label("TEXT", "TEXTO");
}

// expected: what a value that did not convert should have been ("número
// inteiro esperado"); empty when the tool's options give no single answer.
inline std::string usage_message(const CLI::ParseError &e, const std::string &expected = "") {
    std::string what = e.what();
    auto strip = [&](const std::string &tail) {
        return what.size() > tail.size() && what.compare(what.size() - tail.size(), tail.size(), tail) == 0
                   ? what.substr(0, what.size() - tail.size())
                   : what;
    };
    if (dynamic_cast<const CLI::RequiredError *>(&e)) return "falta a opção obrigatória " + strip(" is required");
    if (dynamic_cast<const CLI::ConversionError *>(&e)) {
        // "Could not convert: --cUF = x": the name only.
        std::size_t from = what.find("--");
        std::string name = from == std::string::npos ? "" : what.substr(from, what.find_first_of(" =", from) - from);
        return "valor inválido para " + (name.empty() ? std::string("uma opção") : name) +
               (expected.empty() ? "" : ": " + expected);
    }
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&e)) {
        std::string name = what.substr(0, what.find(':'));
        if (name.rfind("--", 0) != 0) return "número errado de valores para uma opção";
        return what.find("At Most") != std::string::npos ? name + " foi dada mais de uma vez"
                                                         : "falta o valor de " + name;
    }
    return "argumentos inválidos";
}

// What is left on a line once the options are taken: the first unknown
// option by name (without a value joined to it by "=", and a short one
// without what follows its letter), other leftovers not at all.
inline std::string extras_message(const std::vector<std::string> &extras) {
    for (const std::string &x : extras) {
        if (x.rfind("--", 0) == 0) return "opção desconhecida: " + x.substr(0, x.find('='));
        if (x.size() > 1 && x[0] == '-') return "opção desconhecida: " + x.substr(0, 2);
    }
    return "argumentos a mais na linha de comando";
}

// Parses a tool's line with extras allowed, so that an unknown option is
// reported by name only (extras_message). Returns the exit status when the
// tool ends here: app.exit's after --help, usage_error's for a refused line
// (told usage_message(e, expected) or extras_message); nothing to go on.
inline std::optional<int> parse_tool_line(CLI::App &app, int argc, char **argv,
                                          const std::function<int(const std::string &)> &usage_error,
                                          const std::string &expected = "") {
    app.allow_extras();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return usage_error(usage_message(e, expected));
    }
    if (!app.remaining().empty()) return usage_error(extras_message(app.remaining()));
    return std::nullopt;
}

}  // namespace ziduve::tools
