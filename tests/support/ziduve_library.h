// Loads the built shared library in the test process at run time, so that
// its load routine runs after the test has prepared the current directory
// and its configuration file. ctest runs every test in a process of its
// own, so each test sees a fresh load.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ziduve.h"

#ifndef ZIDUVE_LIBRARY_PATH
#error "ZIDUVE_LIBRARY_PATH must name the built shared library"
#endif

namespace ziduve::test {

// A fresh temporary directory that is the current directory while it lives.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ziduve-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::string file(const std::string &name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary) << content;
}

#define ZIDUVE_EXPORT_LIST(X)                                                                              \
    X(AtivarSAT) X(EnviarDadosVenda) X(CancelarUltimaVenda) X(TesteFimAFim) X(ConsultarStatusOperacional) \
    X(ConsultarSAT) X(ConfigurarInterfaceDeRede) X(ConsultarNumeroSessao) X(ConsultarUltimaSessaoFiscal)  \
    X(AssociarAssinatura) X(AtualizarSoftwareSAT) X(ExtrairLogs) X(BloquearSAT) X(DesbloquearSAT)         \
    X(TrocarCodigoDeAtivacao) X(ComunicarCertificadoICPBRASIL) X(Base64ToAscii) X(GetMapaPortasSAT)      \
    X(GetPortaSAT) X(SetPortaSAT) X(VersaoLib) X(GeraNumeroSessao)

// The library, loaded on construction (its load routine runs then) and
// unloaded on destruction (its unload routine runs then).
class Library {
public:
    Library() {
        handle_ = dlopen(ZIDUVE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            ADD_FAILURE() << "dlopen: " << dlerror();
            return;
        }
#define ZIDUVE_RESOLVE(name) name = reinterpret_cast<decltype(&::name)>(dlsym(handle_, #name));
        ZIDUVE_EXPORT_LIST(ZIDUVE_RESOLVE)
#undef ZIDUVE_RESOLVE
    }
    ~Library() { unload(); }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    void unload() {
        if (handle_ != nullptr) dlclose(handle_);
        handle_ = nullptr;
    }
    bool loaded() const { return handle_ != nullptr; }

#define ZIDUVE_MEMBER(name) decltype(&::name) name = nullptr;
    ZIDUVE_EXPORT_LIST(ZIDUVE_MEMBER)
#undef ZIDUVE_MEMBER

private:
    void *handle_ = nullptr;
};

}  // namespace ziduve::test
