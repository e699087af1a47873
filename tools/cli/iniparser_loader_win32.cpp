// iniparser's functions in the Windows tool, as forwarders to the
// iniparser.dll that ziduve.dll will load (beside it first, else the
// system's search), loaded at their first call. Linked at load time, a
// missing or wrong iniparser.dll would keep ziduve.exe from starting, and
// the diagnosis is there to say why ziduve.dll does not load. The one
// module then serves both the tool and the library, with one error
// callback, as on Linux.
#include <iniparser/iniparser.h>
#include <windows.h>

#include <string>

#include "library_loader.h"
#include "win32_library.h"
#include "win32_text.h"

namespace ziduve::cli {

namespace {

struct Functions {
    decltype(&::iniparser_set_error_callback) set_error_callback = nullptr;
    decltype(&::iniparser_load) load = nullptr;
    decltype(&::iniparser_freedict) freedict = nullptr;
    decltype(&::iniparser_getstring) getstring = nullptr;
    decltype(&::iniparser_getnsec) getnsec = nullptr;
    decltype(&::iniparser_getsecname) getsecname = nullptr;
    decltype(&::iniparser_getsecnkeys) getsecnkeys = nullptr;
    decltype(&::iniparser_getseckeys) getseckeys = nullptr;
    decltype(&::iniparser_find_entry) find_entry = nullptr;  // optional: ziduve.dll does not call it
};

bool tried = false;
bool loaded = false;
std::string failure;
Functions functions;

template <typename F>
bool look_up(HMODULE m, const char *name, F &out) {
    out = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(m, name)));
    return out != nullptr;
}

const Functions *iniparser() {
    if (tried) return loaded ? &functions : nullptr;
    tried = true;
    const std::wstring library = wide_text(library_file());
    const std::wstring folder = library.find(L'\\') != std::wstring::npos ? folder_of(library) : program_folder();
    const std::optional<std::wstring> path = find_dll(INIPARSER_DLL, folder);
    if (!path) {
        failure = "iniparser.dll não encontrada";
        return nullptr;
    }
    HMODULE m = LoadLibraryExW(path->c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (m == nullptr) {
        failure = "iniparser.dll não carrega: " + windows_error_text(GetLastError());
        return nullptr;
    }
    Functions f;
    const bool complete = look_up(m, "iniparser_set_error_callback", f.set_error_callback) &&
                          look_up(m, "iniparser_load", f.load) && look_up(m, "iniparser_freedict", f.freedict) &&
                          look_up(m, "iniparser_getstring", f.getstring) &&
                          look_up(m, "iniparser_getnsec", f.getnsec) &&
                          look_up(m, "iniparser_getsecname", f.getsecname) &&
                          look_up(m, "iniparser_getsecnkeys", f.getsecnkeys) &&
                          look_up(m, "iniparser_getseckeys", f.getseckeys);
    look_up(m, "iniparser_find_entry", f.find_entry);
    if (!complete) {
        failure = "iniparser.dll não exporta as funções do iniparser 4";
        return nullptr;
    }
    functions = f;
    loaded = true;
    return &functions;
}

int (*error_callback)(const char *, ...) = nullptr;

}  // namespace

bool iniparser_available(std::string &reason) {
    if (iniparser() != nullptr) return true;
    reason = failure;
    return false;
}

}  // namespace ziduve::cli

using ziduve::cli::iniparser;

void iniparser_set_error_callback(int (*errback)(const char *, ...)) {
    ziduve::cli::error_callback = errback;
    if (const auto *f = iniparser()) f->set_error_callback(errback);
}

dictionary *iniparser_load(const char *ininame) {
    const auto *f = iniparser();
    if (f == nullptr) {
        if (ziduve::cli::error_callback != nullptr) ziduve::cli::error_callback("%s\n", ziduve::cli::failure.c_str());
        return nullptr;
    }
    return f->load(ininame);
}

// The rest is only called with a dictionary that iniparser_load gave.
void iniparser_freedict(dictionary *d) { iniparser()->freedict(d); }
const char *iniparser_getstring(const dictionary *d, const char *key, const char *def) {
    return iniparser()->getstring(d, key, def);
}
int iniparser_getnsec(const dictionary *d) { return iniparser()->getnsec(d); }
const char *iniparser_getsecname(const dictionary *d, int n) { return iniparser()->getsecname(d, n); }
int iniparser_getsecnkeys(const dictionary *d, const char *s) { return iniparser()->getsecnkeys(d, s); }
const char **iniparser_getseckeys(const dictionary *d, const char *s, const char **keys) {
    return iniparser()->getseckeys(d, s, keys);
}
int iniparser_find_entry(const dictionary *ini, const char *entry) {
    const auto *f = iniparser();
    if (f->find_entry != nullptr) return f->find_entry(ini, entry);
    // An entry without a value (a section) gives NULL, not the fallback.
    static const char absent[] = "";
    return f->getstring(ini, entry, absent) != absent;
}
