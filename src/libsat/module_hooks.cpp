// Ties the load and unload routines to the module's life in the process.
#include "libsat/libsat.h"

#if !defined(_WIN32)

namespace {

__attribute__((constructor)) void on_load() { ziduve::DLLloadConfig(); }
__attribute__((destructor)) void on_unload() { ziduve::DLLFree(); }

}  // namespace

#endif

#if defined(_WIN32)

#include <windows.h>

// The loader's notifications for this module: attach before the host can
// call an export, detach after the last call (FreeLibrary or process end).
// Attach runs under the loader lock, where searching devices (SetupAPI, the
// configuration manager) and opening ports can deadlock the host: it reads
// the configuration only, and the port is prepared at the first command.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID /*reserved*/) {
    switch (reason) {
    case DLL_PROCESS_ATTACH: ziduve::load_configuration(); break;
    case DLL_PROCESS_DETACH: ziduve::DLLFree(); break;
    default: break;
    }
    return TRUE;
}

#endif
