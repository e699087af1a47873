// Loading the library with dlopen.
#include <dlfcn.h>
#include <link.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "library_loader.h"
#include "library_loader_platform.h"

namespace ziduve::cli {

std::string library_file() {
    std::error_code ec;
    if (std::filesystem::equivalent("/proc/self/exe", ZIDUVE_CLI_BUILD_FILE, ec)) return ZIDUVE_BUILD_LIBRARY;
    return ZIDUVE_LIBRARY_SONAME;
}

namespace {

// The Debian package of the library: libziduve4 for libziduve.so.4.
std::string library_package() {
    const std::string soname = ZIDUVE_LIBRARY_SONAME;
    const std::size_t at = soname.find(".so.");
    return soname.substr(0, at) + (at == std::string::npos ? "" : soname.substr(at + 4));
}

// The loader's reason (English, "FILE: what") as the user can act on it:
// the library missing, another architecture's file, a library it needs
// missing, or anything else with the loader's own words.
std::string explain_load_error(const std::string &file, const std::string &why) {
    const std::string package = library_package();
    const std::string reinstall = "reinstale o pacote " + package + " (apt install --reinstall " + package + ")";
    const std::size_t colon = why.find(": ");
    const std::string named = why.substr(0, colon);
    const std::string reason = colon == std::string::npos ? why : why.substr(colon + 2);
    const bool about_the_library = named == file || std::filesystem::path(named).filename() == file;
    if (reason.rfind("cannot open shared object file", 0) == 0) {
        if (about_the_library)
            return "a biblioteca " + file + " não foi encontrada; instale o pacote " + package + " (apt install " +
                   package + "), ou indique a pasta de uma cópia em LD_LIBRARY_PATH";
        return "a biblioteca " + file + " precisa de " + named +
               ", que não foi encontrada; instale o pacote que a fornece (apt-file search " + named + " diz qual) ou " +
               reinstall;
    }
    if (reason.rfind("wrong ELF class", 0) == 0)
        return "o arquivo " + named + " é uma biblioteca de " +
               (reason.find("ELFCLASS32") != std::string::npos ? "32" : "64") + " bits e este ziduve é de " +
               std::to_string(sizeof(void *) * 8) + "; instale o pacote " + package +
               " da arquitetura desta máquina (dpkg --print-architecture)";
    if (reason.rfind("invalid ELF header", 0) == 0 || reason.rfind("file too short", 0) == 0)
        return "o arquivo " + named +
               " não é uma biblioteca para Linux (uma DLL do Windows, ou um arquivo "
               "truncado?); " +
               reinstall;
    return "não foi possível carregar " + file + " (" + why + "); " + reinstall;
}

}  // namespace

namespace library_platform {

const char *const INSTALL_HINT = "veja também `ziduve diagnostico`";
const std::string SAME_VERSION_TEXT = "instale o " + library_package() + " da versão deste ziduve";
const char *const SAME_VERSION_HINT = SAME_VERSION_TEXT.c_str();

void *open(const std::string &file, std::string &error) {
    void *loaded = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (loaded == nullptr) {
        const char *why = ::dlerror();
        error = explain_load_error(file, why ? why : "erro desconhecido");
    }
    return loaded;
}

void *symbol(void *handle, const char *name) { return ::dlsym(handle, name); }

void close(void *handle) { ::dlclose(handle); }

std::string path_of(void *handle) {
    link_map *map = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) return {};
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::canonical(map->l_name, ec);
    return ec ? std::string(map->l_name) : resolved.string();
}

}  // namespace library_platform

}  // namespace ziduve::cli
