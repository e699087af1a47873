// The system's side of library_loader.cpp: dlopen on POSIX
// (library_loader_posix.cpp), LoadLibrary on Windows
// (library_loader_win32.cpp).
#pragma once

#include <string>

namespace ziduve::cli::library_platform {

// What else to try when the library does not load, a line of the tool's
// message after the error.
extern const char *const INSTALL_HINT;
// What to do about a library of another version ("instale ...").
extern const char *const SAME_VERSION_HINT;

// Loads the file (a path, or a name the system's loader searches); nullptr
// when it does not load, with error saying so in Portuguese: which file,
// the loader's reason as the user can act on it, and the fix.
void *open(const std::string &file, std::string &error);

// The export's address, or nullptr.
void *symbol(void *handle, const char *name);

void close(void *handle);

// The full path of the loaded file.
std::string path_of(void *handle);

}  // namespace ziduve::cli::library_platform
