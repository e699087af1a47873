// Loading the library with dlopen.
#include <dlfcn.h>
#include <link.h>

#include <filesystem>
#include <system_error>

#include "library_loader.h"
#include "library_loader_platform.h"

namespace ziduve::cli {

std::string library_file() {
    std::error_code ec;
    if (std::filesystem::equivalent("/proc/self/exe", ZIDUVE_CLI_BUILD_FILE, ec)) return ZIDUVE_BUILD_LIBRARY;
    return ZIDUVE_LIBRARY_SONAME;
}

namespace library_platform {

const char *const INSTALL_HINT = "Instale o pacote da biblioteca (libziduve) ou veja `ziduve diagnostico`.";

void *open(const std::string &file, std::string &error) {
    void *loaded = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (loaded == nullptr) {
        const char *why = ::dlerror();
        error = why ? why : "erro desconhecido";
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
