/* A host built with the Microsoft toolchain's conventions (clang for the
 * *-pc-windows-msvc target, lld-link) against ziduve.lib, the import
 * library for MSVC hosts: it proves that the library's symbols resolve and
 * that the names they import exist in ziduve.dll. No C runtime, so that no
 * Microsoft runtime library is needed to link it. */
#include "ziduve.h"

typedef void *HANDLE;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void *data, unsigned long count,
                                              unsigned long *written, void *overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

static void put_line(const char *text) {
    unsigned long length = 0;
    unsigned long written = 0;
    HANDLE out = GetStdHandle((unsigned long)-11); /* STD_OUTPUT_HANDLE */
    while (text[length] != '\0') ++length;
    WriteFile(out, text, length, &written, 0);
    WriteFile(out, "\n", 1, &written, 0);
}

void host_entry(void) {
    put_line(VersaoLib());
    put_line(ConsultarSAT(GeraNumeroSessao()));
    ExitProcess(0);
}
