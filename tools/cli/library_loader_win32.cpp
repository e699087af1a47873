// Loading ziduve.dll with LoadLibrary: from the program's folder when it is
// there, else wherever the system's search finds it.
#include <windows.h>

#include "library_loader.h"
#include "library_loader_platform.h"
#include "win32_library.h"
#include "win32_text.h"

namespace ziduve::cli {

std::string library_file() {
    const std::wstring beside = program_folder() + L"\\" + LIBRARY_DLL;
    if (GetFileAttributesW(beside.c_str()) != INVALID_FILE_ATTRIBUTES) return utf8_text(beside);
    return utf8_text(LIBRARY_DLL);
}

namespace library_platform {

const char *const INSTALL_HINT =
    "Coloque ziduve.dll e iniparser.dll da mesma largura (32 ou 64 bits) na pasta do ziduve.exe, ou veja "
    "`ziduve.exe diagnostico`.";
const char *const SAME_VERSION_HINT = "use a ziduve.dll que veio com este ziduve.exe";

void *open(const std::string &file, std::string &error) {
    // A path: its dependencies (iniparser.dll) are searched beside it first.
    const std::wstring name = wide_text(file);
    const bool is_path = name.find(L'\\') != std::wstring::npos || name.find(L'/') != std::wstring::npos;
    HMODULE loaded = LoadLibraryExW(name.c_str(), nullptr, is_path ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
    if (loaded == nullptr) {
        const DWORD code = GetLastError();
        // Not beside the program, and the search found none either: the
        // error of a missing dependency would mislead.
        error = "não foi possível carregar a biblioteca " + file + ": " +
                (!is_path && code == ERROR_MOD_NOT_FOUND
                     ? "não encontrada na pasta do ziduve.exe nem no caminho de busca do Windows (erro 126)"
                     : windows_error_text(code));
    }
    return reinterpret_cast<void *>(loaded);
}

void *symbol(void *handle, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void close(void *handle) { FreeLibrary(static_cast<HMODULE>(handle)); }

std::string path_of(void *handle) { return utf8_text(module_path(static_cast<HMODULE>(handle))); }

}  // namespace library_platform

}  // namespace ziduve::cli
