// --version of the three programs, as Debian's tools give it: the
// program's version, the library's where the program has it loaded, and
// the license.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

namespace ziduve::tools {

// library_line: one line on the library ("biblioteca: ..."), or empty.
inline std::string version_text(const std::string &program, const std::string &library_line) {
    return program + " " + ZIDUVE_PROJECT_VERSION + "\n" + (library_line.empty() ? "" : library_line + "\n") +
           "Licença: Apache-2.0 (https://www.apache.org/licenses/LICENSE-2.0)";
}

// --version, told when asked (a library line may need the library).
inline void add_version_flag(CLI::App &app, const std::string &program, std::function<std::string()> library_line) {
    app.set_version_flag(
        "--version", [program, library_line] { return version_text(program, library_line ? library_line() : ""); },
        "mostra a versão e a licença e sai");
}

}  // namespace ziduve::tools
