// The process and its console as the tool needs them on each system
// (console_posix.cpp, console_win32.cpp): text in UTF-8 on the console,
// the program's arguments in UTF-8, and what this build cannot run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace ziduve::cli {

// Called first in main: messages of the system in the user's language and
// a reader that went away reported as a write error (POSIX); on Windows,
// std::cout and std::cerr written to a console through its wide-character
// API, and the console's output code page set to UTF-8 for what else
// writes bytes there, so that the tool's Portuguese keeps its accents.
void prepare_console();

// Writes all of text to standard output and flushes it; false on failure
// (errno tells why where the system sets it). On a Windows console the text
// goes through the wide-character console API, as do std::cout and
// std::cerr after prepare_console(): the C runtime's byte writes garble
// UTF-8 there.
bool write_standard_output(std::string_view text);

// Whether standard error is a terminal or a console: the wait indicator
// shows only there.
bool error_output_is_terminal();

// The program's arguments as UTF-8 texts: as given on POSIX; on Windows
// from the wide command line, since the narrow argv holds the ANSI code
// page's bytes (and '?' for what it cannot hold).
class ProgramArguments {
public:
    ProgramArguments(int argc, char **argv);
    int count() const { return static_cast<int>(pointers_.size()); }
    char **values() { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char *> pointers_;
};

// A command that this build does not have yet (on Windows: arquivo,
// encerramento): says so on standard error and gives the exit
// status, 2. nullopt when the command line asks for none of them.
std::optional<int> refuse_unavailable(int argc, char **argv);

// Takes what this build does not have out of the help (on Windows: arquivo,
// encerramento); called once every command
// is defined. Nothing on POSIX.
void hide_unavailable(CLI::App &app);

}  // namespace ziduve::cli
