// Ties the load and unload routines to the module's life in the process.
#include "libsat/libsat.h"

#if !defined(_WIN32)

namespace {

__attribute__((constructor)) void on_load() { ziduve::DLLloadConfig(); }
__attribute__((destructor)) void on_unload() { ziduve::DLLFree(); }

}  // namespace

#endif
