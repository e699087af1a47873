// The process and its console as the tool needs them on each system
// (console_posix.cpp, console_win32.cpp): text in UTF-8 on the console,
// the program's arguments in UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

}  // namespace ziduve::cli
