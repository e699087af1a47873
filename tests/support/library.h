// Loads the built shared library in this process at run time, so that its
// load routine runs after the program has prepared the current directory
// and its configuration file. ctest runs every test in a process of its
// own, so each test sees a fresh load.
#pragma once

#include "ziduve.h"

namespace ziduve::test {

// clang-format off
#define ZIDUVE_EXPORT_LIST(X)                                                                             \
    X(AtivarSAT) X(EnviarDadosVenda) X(CancelarUltimaVenda) X(TesteFimAFim) X(ConsultarStatusOperacional) \
    X(ConsultarSAT) X(ConfigurarInterfaceDeRede) X(ConsultarNumeroSessao) X(ConsultarUltimaSessaoFiscal)  \
    X(AssociarAssinatura) X(AtualizarSoftwareSAT) X(ExtrairLogs) X(BloquearSAT) X(DesbloquearSAT)         \
    X(TrocarCodigoDeAtivacao) X(ComunicarCertificadoICPBRASIL) X(Base64ToAscii) X(GetMapaPortasSAT)       \
    X(GetPortaSAT) X(SetPortaSAT) X(VersaoLib) X(GeraNumeroSessao)
// clang-format on

// The library, loaded on construction (its load routine runs then) and
// unloaded on destruction (its unload routine runs then). A library that
// does not load, or lacks an export, is reported (failure.h).
class Library {
public:
    Library();
    ~Library() { unload(); }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    void unload();
    bool loaded() const { return handle_ != nullptr; }

#define ZIDUVE_MEMBER(name) decltype(&::name) name = nullptr;
    ZIDUVE_EXPORT_LIST(ZIDUVE_MEMBER)
#undef ZIDUVE_MEMBER

private:
    void *handle_ = nullptr;
};

}  // namespace ziduve::test
