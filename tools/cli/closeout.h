// `ziduve encerramento`: the guided close-out of a SAT. Read-only on the
// device but for its log: every CF-e transmitted, the device's log saved
// into the archive, the archive complete for the device's series and
// sealed by its manifest, then the steps that are left to the shop.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace ziduve::cli {

struct HubOptions;

class CloseoutCommand {
public:
    // Adds the subcommand and its options to the tool's command line.
    explicit CloseoutCommand(CLI::App &app);

    // Whether the command line chose it.
    bool chosen() const;

    // Runs every step in order against the device (through the hub when
    // hub.active()) and prints one line per step, as diagnostico does, or
    // one JSON object. 0 only when no step found an error: nothing waits
    // for transmission and the archive holds the device's whole series,
    // sound; 1 otherwise; 4 (EXIT_ASSINATURAS_NAO_VERIFICADAS, Windows
    // only) when no step found an error but the documents' signatures could
    // not be checked on this system (the manifest is written all the same:
    // it records the files as they are, and the steps left say where to
    // check the signatures). Throws UsageError for options that do not fit.
    int run(const HubOptions &hub) const;

private:
    CLI::App *app_;
    std::string folder_;
    bool json_ = false;
    std::string code_;
    CLI::Option *code_option_;
};

}  // namespace ziduve::cli
