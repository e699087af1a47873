// Running a SAT command through a ziduve-hub instead of the local library
// (the options --hub, --token, --hub-ca and --caixa, which main.cpp
// declares with the others).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace ziduve::cli {

struct HubOptions {
    std::string url;      // https://host:port (or http:// for the hub's compatibility mode)
    std::string token;    // "@FILE"; else ZIDUVE_HUB_TOKEN
    std::string ca_file;  // the hub's certificate or its CA, for a private one
    int checkout = -1;
    bool active() const { return !url.empty(); }
};

enum class Output;

// The tool's command that asks the hub for this checkout's last call.
inline constexpr const char *LAST_REPLY_COMMAND = "ultimaresposta";

// One command as the user gave it.
struct HubCommand {
    std::string name;                                          // "EnviarDadosVenda"
    std::map<std::string, std::optional<std::string>> values;  // option -> raw value if given (integers in decimal)
    bool sat = true;                                           // one of the sixteen SAT commands
    Output output{};                                           // Output::Plain
    std::string salvar;
    bool sessao_given = false;
    bool porta_given = false;
    // Given: the device's reply goes here instead of standard output, for a
    // tool command that reads it itself (encerramento).
    std::function<void(const std::string &)> reply_sink{};
};

// Runs the command through the hub, prints its reply as the local path
// does, saves its document for --salvar; the tool's exit status. Throws
// UsageError for options that cannot go through a hub.
int run_through_hub(const HubOptions &options, const HubCommand &command);

}  // namespace ziduve::cli
