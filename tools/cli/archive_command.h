// `ziduve arquivo`: the CF-e archive folder, with no device and no library
// load — importar, verificar, manifesto, exportar and relatorio.
#pragma once

#include <CLI/CLI.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace ziduve::cli {

class ArchiveCommand {
public:
    // Adds the command and its subcommands to `app`.
    explicit ArchiveCommand(CLI::App &app);
    // The command's name when the line chose it (for usage messages), else empty.
    std::string chosen() const;
    // Runs the subcommand chosen. Exit status: 0 done (for verificar:
    // complete and sound), 1 problems found (verificar, relatorio) or not
    // everything imported, 2 usage or a folder it cannot work on (and, on
    // Windows, exportar and --ac, which need what that build lacks), 4
    // (EXIT_ASSINATURAS_NAO_VERIFICADAS, Windows only) verificar and
    // relatorio found nothing wrong but could not check the signatures.
    int run(bool through_hub) const;

private:
    CLI::App *command_ = nullptr;
    CLI::App *import_ = nullptr, *verify_ = nullptr, *manifest_ = nullptr, *export_ = nullptr, *report_ = nullptr;
    std::string folder_, trust_anchors_, from_, to_, output_;
    std::vector<std::string> origins_;
    bool json_ = false;
};

}  // namespace ziduve::cli
