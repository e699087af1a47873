// The DLLs the Windows tool loads, found and read as files: where the
// system's loader would take them from, and what their PE headers say
// (width, imported DLLs, exported names), whether or not they can load.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace ziduve::cli {

inline constexpr const wchar_t *LIBRARY_DLL = L"ziduve.dll";
inline constexpr const wchar_t *INIPARSER_DLL = L"iniparser.dll";

// The width of this program: 32 or 64.
inline constexpr int TOOL_BITS = sizeof(void *) == 8 ? 64 : 32;

// The module's file (GetModuleFileName); nullptr for the program itself.
std::wstring module_path(HMODULE module);
// The folder of ziduve.exe.
std::wstring program_folder();
std::wstring folder_of(const std::wstring &path);

// The file the loader would take for a DLL name: the one in folder when
// given and there, else the system's search (the program's folder, the
// system folders, the current folder, PATH). nullopt when none is found.
std::optional<std::wstring> find_dll(const std::wstring &name, const std::wstring &folder = {});

// What a PE file's headers say.
struct PeImage {
    int bits = 0;                      // 32 or 64 (0: a machine this tool does not know)
    unsigned machine = 0;              // IMAGE_FILE_MACHINE_*
    bool dll = false;                  // IMAGE_FILE_DLL
    std::vector<std::string> imports;  // DLL names, as written
    std::vector<std::string> exports;  // exported names
};

// Reads the file's headers and tables; nullopt with the reason in error
// for a file that cannot be read or is no PE image.
std::optional<PeImage> read_pe(const std::wstring &path, std::string &error);

// "x86 (32 bits)", "x64 (64 bits)", or the machine's number.
std::string machine_text(const PeImage &image);

// Whether the tool could load the iniparser.dll that ziduve.dll will use,
// with its functions (iniparser_loader_win32.cpp); else why not.
bool iniparser_available(std::string &reason);

// The version resource's FileVersion, or empty.
std::string file_version(const std::wstring &path);

}  // namespace ziduve::cli
