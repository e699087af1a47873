// The tool's process on POSIX systems.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>

#include "console.h"

namespace {

// Runs before any library's load routine, which may open the device's port:
// a standard descriptor that the program was started without is taken by
// /dev/null, read-only, so that neither the port nor a file takes its
// number (the reply would go to the device) and writes to it still fail.
void hold_missing_standard_descriptors(int, char **, char **) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int held = ::open("/dev/null", O_RDONLY);
        if (held >= 0 && held != fd) ::close(held);
    }
}

}  // namespace

__attribute__((section(".preinit_array"),
               used)) static void (*const hold_standard_descriptors)(int, char **,
                                                                     char **) = hold_missing_standard_descriptors;

namespace ziduve::cli {

void prepare_console() {
    // System error texts in the user's language; numbers stay in the C locale.
    std::setlocale(LC_MESSAGES, "");
    // A reader that went away is a write error to report, not a silent end.
    std::signal(SIGPIPE, SIG_IGN);
}

bool write_standard_output(std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

bool error_output_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

ProgramArguments::ProgramArguments(int argc, char **argv) : pointers_(argv, argv + argc) {}

}  // namespace ziduve::cli
