// arquivo and encerramento in the Windows build: not there yet (the
// archive's checks use libraries that this cross build does not have).
// console_win32.cpp refuses both before the command line is parsed; these
// are their definitions for the link, adding nothing to the command line.
#include "archive_command.h"
#include "cli.h"
#include "closeout.h"

namespace ziduve::cli {

ArchiveCommand::ArchiveCommand(CLI::App &) {}
std::string ArchiveCommand::chosen() const { return {}; }
int ArchiveCommand::run(bool) const { return EXIT_ERRO_LIB; }

CloseoutCommand::CloseoutCommand(CLI::App &app) : app_(&app), code_option_(nullptr) {}
bool CloseoutCommand::chosen() const { return false; }
int CloseoutCommand::run(const HubOptions &) const { return EXIT_ERRO_LIB; }

}  // namespace ziduve::cli
