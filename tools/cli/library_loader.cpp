// The exports of include/ziduve.h, defined here as forwarders to the
// library loaded at their first call: the tool is not linked with the
// library, and only a command that runs on this machine loads it (with
// its load routine, which reads vezivevi.ini and may open the port).
#include "library_loader.h"

#include <cstdlib>
#include <iostream>

#include "cli.h"
#include "command_list.h"
#include "library_loader_platform.h"
#include "ziduve.h"

namespace ziduve::cli {

namespace {

// One entry per export (src/shared/command_list.h): the forwarders and the
// look-up below are views of it.
struct Exports {
#define ZIDUVE_EXPORT_POINTER(name, ...) decltype(&::name) name = nullptr;
    ZIDUVE_EXPORT_LIST(ZIDUVE_EXPORT_POINTER)
#undef ZIDUVE_EXPORT_POINTER
};

// A null handle means that nothing is loaded and that the pointers in exports must not be called.
void *handle = nullptr;
Exports exports;

// The export table, loading the library first; a library that cannot be
// loaded ends the tool (exit status 2), as no command can run without it.
const Exports &library() {
    std::string error;
    if (!load_library(error)) {
        std::cerr << "ziduve: " << error << "\nziduve: " << library_platform::INSTALL_HINT << "\n";
        std::exit(EXIT_ERRO_LIB);
    }
    return exports;
}

}  // namespace

bool load_library(std::string &error) {
    if (handle != nullptr) return true;
    void *loaded = library_platform::open(library_file(), error);
    if (loaded == nullptr) return false;
    Exports found;
    bool complete = true;
#define ZIDUVE_EXPORT_LOOKUP(name, ...)                                                                              \
    found.name = reinterpret_cast<decltype(&::name)>(library_platform::symbol(loaded, #name));                       \
    if (found.name == nullptr) {                                                                                     \
        complete = false;                                                                                            \
        error = library_file() + " não exporta " #name " (de outra versão); " + library_platform::SAME_VERSION_HINT; \
    }
    ZIDUVE_EXPORT_LIST(ZIDUVE_EXPORT_LOOKUP)
#undef ZIDUVE_EXPORT_LOOKUP
    if (!complete) {
        library_platform::close(loaded);
        return false;
    }
    exports = found;
    handle = loaded;
    return true;
}

std::string loaded_library_path() { return handle == nullptr ? std::string() : library_platform::path_of(handle); }

}  // namespace ziduve::cli

using ziduve::cli::library;

// ---- The forwarders -------------------------------------------------------

const char *ZIDUVE_CALL AtivarSAT(int s, int sub, const char *code, const char *cnpj, int uf) {
    return library().AtivarSAT(s, sub, code, cnpj, uf);
}
const char *ZIDUVE_CALL EnviarDadosVenda(int s, const char *code, const char *sale) {
    return library().EnviarDadosVenda(s, code, sale);
}
const char *ZIDUVE_CALL CancelarUltimaVenda(int s, const char *code, const char *key, const char *doc) {
    return library().CancelarUltimaVenda(s, code, key, doc);
}
const char *ZIDUVE_CALL TesteFimAFim(int s, const char *code, const char *sale) {
    return library().TesteFimAFim(s, code, sale);
}
const char *ZIDUVE_CALL ConsultarStatusOperacional(int s, const char *code) {
    return library().ConsultarStatusOperacional(s, code);
}
const char *ZIDUVE_CALL ConsultarSAT(int s) { return library().ConsultarSAT(s); }
const char *ZIDUVE_CALL ConfigurarInterfaceDeRede(int s, const char *code, const char *settings) {
    return library().ConfigurarInterfaceDeRede(s, code, settings);
}
const char *ZIDUVE_CALL ConsultarNumeroSessao(int s, const char *code, int asked) {
    return library().ConsultarNumeroSessao(s, code, asked);
}
const char *ZIDUVE_CALL ConsultarUltimaSessaoFiscal(int s, const char *code) {
    return library().ConsultarUltimaSessaoFiscal(s, code);
}
const char *ZIDUVE_CALL AssociarAssinatura(int s, const char *code, const char *cnpj, const char *signature) {
    return library().AssociarAssinatura(s, code, cnpj, signature);
}
const char *ZIDUVE_CALL AtualizarSoftwareSAT(int s, const char *code) {
    return library().AtualizarSoftwareSAT(s, code);
}
const char *ZIDUVE_CALL ExtrairLogs(int s, const char *code) { return library().ExtrairLogs(s, code); }
const char *ZIDUVE_CALL BloquearSAT(int s, const char *code) { return library().BloquearSAT(s, code); }
const char *ZIDUVE_CALL DesbloquearSAT(int s, const char *code) { return library().DesbloquearSAT(s, code); }
const char *ZIDUVE_CALL TrocarCodigoDeAtivacao(int s, const char *code, int option, const char *fresh,
                                               const char *again) {
    return library().TrocarCodigoDeAtivacao(s, code, option, fresh, again);
}
const char *ZIDUVE_CALL ComunicarCertificadoICPBRASIL(int s, const char *code, const char *certificate) {
    return library().ComunicarCertificadoICPBRASIL(s, code, certificate);
}
const char *ZIDUVE_CALL Base64ToAscii(void) { return library().Base64ToAscii(); }
const char *ZIDUVE_CALL GetMapaPortasSAT(void) { return library().GetMapaPortasSAT(); }
const char *ZIDUVE_CALL GetPortaSAT(void) { return library().GetPortaSAT(); }
int ZIDUVE_CALL SetPortaSAT(const char *port) { return library().SetPortaSAT(port); }
const char *ZIDUVE_CALL VersaoLib(void) { return library().VersaoLib(); }
int ZIDUVE_CALL GeraNumeroSessao(void) { return library().GeraNumeroSessao(); }
