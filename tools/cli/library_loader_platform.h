// The system's side of library_loader.cpp: dlopen on POSIX
// (library_loader_posix.cpp), LoadLibrary on Windows
// (library_loader_win32.cpp).
#pragma once

#include <string>

namespace ziduve::cli::library_platform {

// What to do when the library does not load, for the tool's message.
extern const char *const INSTALL_HINT;

// Loads the file (a path, or a name the system's loader searches); nullptr
// with the loader's reason in error when it does not load.
void *open(const std::string &file, std::string &error);

// The export's address, or nullptr.
void *symbol(void *handle, const char *name);

void close(void *handle);

// The full path of the loaded file.
std::string path_of(void *handle);

}  // namespace ziduve::cli::library_platform
