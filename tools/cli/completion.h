// Bash completion for ziduve, made from its own command line: the
// commands, each command's options and the tool's own, so that it never
// lags the program (the build writes it with `ziduve --completar-bash`).
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace ziduve::cli {

// The completion script for bash-completion (a function and its
// `complete` line): command names first, then the options of the command
// typed; file names after an option that takes a value and after "@".
std::string bash_completion(const CLI::App &app);

}  // namespace ziduve::cli
