// The tool's process on Windows.
#include <io.h>
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "console.h"
#include "win32_text.h"

namespace ziduve::cli {

namespace {

// The top-level options that take a value: the word after one is no command.
bool takes_value(std::string_view option) {
    return option == "--hub" || option == "--token" || option == "--hub-ca" || option == "--caixa";
}

}  // namespace

void prepare_console() {
    // The tool writes UTF-8; a console reads it as such only with its code
    // page set (the default is the OEM page, 850 in Brazil). Redirected
    // output gets the same bytes.
    SetConsoleOutputCP(CP_UTF8);
}

bool error_output_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

ProgramArguments::ProgramArguments(int argc, char **argv) {
    int wide_count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &wide_count);
    if (wide != nullptr && wide_count == argc) {
        for (int i = 0; i < wide_count; ++i) texts_.push_back(utf8_text(wide[i]));
    } else {
        for (int i = 0; i < argc; ++i) texts_.emplace_back(argv[i]);
    }
    if (wide != nullptr) LocalFree(wide);
    for (std::string &t : texts_) pointers_.push_back(t.data());
}

std::optional<int> refuse_unavailable(int argc, char **argv) {
    const char *missing = nullptr;
    for (int i = 1; i < argc && missing == nullptr; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--hub" || arg.rfind("--hub=", 0) == 0) missing = "--hub";
    }
    for (int i = 1; i < argc && missing == nullptr; ++i) {
        const std::string_view arg = argv[i];
        if (takes_value(arg)) {
            ++i;
            continue;
        }
        if (arg.empty() || arg[0] == '-') continue;
        // The first word that is no option's value names the command.
        if (arg == "arquivo" || arg == "encerramento") missing = argv[i];
        break;
    }
    if (missing == nullptr) return std::nullopt;
    std::fprintf(stderr,
                 "ziduve: %s ainda não está disponível no ziduve.exe para Windows (nesta versão só no ziduve do "
                 "Linux)\n",
                 missing);
    return 2;
}

}  // namespace ziduve::cli
