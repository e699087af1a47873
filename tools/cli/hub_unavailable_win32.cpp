// --hub in the Windows build: not there yet (its client needs an HTTPS
// library that this cross build does not have). console_win32.cpp refuses
// the option before the command line is parsed; this is its definition for
// the link, with the same answer.
#include <iostream>

#include "cli.h"
#include "hub_client.h"

namespace ziduve::cli {

int run_through_hub(const HubOptions &, const HubCommand &) {
    std::cerr << "ziduve: --hub ainda não está disponível no ziduve.exe para Windows (nesta versão só no ziduve do "
                 "Linux)\n";
    return EXIT_ERRO_LIB;
}

}  // namespace ziduve::cli
