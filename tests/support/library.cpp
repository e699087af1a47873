#include "library.h"

#include <dlfcn.h>

#include <string>

#include "failure.h"

#ifndef ZIDUVE_LIBRARY_PATH
#error "ZIDUVE_LIBRARY_PATH must name the built shared library"
#endif

namespace ziduve::test {

Library::Library() {
    handle_ = dlopen(ZIDUVE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        report_failure(std::string("dlopen: ") + dlerror());
        return;
    }
#define ZIDUVE_RESOLVE(name, ...)                                      \
    name = reinterpret_cast<decltype(&::name)>(dlsym(handle_, #name)); \
    if (name == nullptr) report_failure("the library does not export " #name);
    ZIDUVE_EXPORT_LIST(ZIDUVE_RESOLVE)
#undef ZIDUVE_RESOLVE
}

void Library::unload() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
}

}  // namespace ziduve::test
