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
extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID /*reserved*/) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        ziduve::DLLloadConfig();
        break;
    case DLL_PROCESS_DETACH:
        ziduve::DLLFree();
        break;
    default:
        break;
    }
    return TRUE;
}

#endif
