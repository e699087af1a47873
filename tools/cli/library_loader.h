// The library, loaded at run time by the commands that need it, so that a
// command sent through a hub never reads vezivevi.ini nor opens the port.
#pragma once

#include <string>

namespace ziduve::cli {

// The file the tool loads: this build's own library for the program of the
// build tree, else the SONAME (libziduve.so.N), found on the system's
// search path.
std::string library_file();

// Loads the library once. True when it is loaded; else false with the
// reason in error, in Portuguese with what to do (the library missing, of
// another architecture, missing a library it needs, of another version).
// Changes nothing when already loaded.
bool load_library(std::string &error);

// The path of the loaded library file (empty before a load).
std::string loaded_library_path();

}  // namespace ziduve::cli
