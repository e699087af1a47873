// Loads the built shared library in the test process at run time, so that
// its load routine runs after the test has prepared the current directory
// and its configuration file. ctest runs every test in a process of its
// own, so each test sees a fresh load.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "ziduve.h"

#ifndef ZIDUVE_LIBRARY_PATH
#error "ZIDUVE_LIBRARY_PATH must name the built shared library"
#endif

namespace ziduve::test {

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
