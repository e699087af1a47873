// The exports of include/ziduve.h, defined here as forwarders to the
// library loaded at their first call: the tool is not linked with the
// library, and only a command that runs on this machine loads it (with
// its load routine, which reads vezivevi.ini and may open the port).
#include "library_loader.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "cli.h"
#include "ziduve.h"

namespace ziduve::cli {

namespace {

// One entry per export: the forwarders and the look-up below are views of it.
#define ZIDUVE_EXPORTS(X)            \
    X(AtivarSAT)                     \
    X(EnviarDadosVenda)              \
    X(CancelarUltimaVenda)           \
    X(TesteFimAFim)                  \
    X(ConsultarStatusOperacional)    \
    X(ConsultarSAT)                  \
    X(ConfigurarInterfaceDeRede)     \
    X(ConsultarNumeroSessao)         \
    X(ConsultarUltimaSessaoFiscal)   \
    X(AssociarAssinatura)            \
    X(AtualizarSoftwareSAT)          \
    X(ExtrairLogs)                   \
    X(BloquearSAT)                   \
    X(DesbloquearSAT)                \
    X(TrocarCodigoDeAtivacao)        \
    X(ComunicarCertificadoICPBRASIL) \
    X(Base64ToAscii)                 \
    X(GetMapaPortasSAT)              \
    X(GetPortaSAT)                   \
    X(SetPortaSAT)                   \
    X(VersaoLib)                     \
    X(GeraNumeroSessao)

struct Exports {
#define ZIDUVE_EXPORT_POINTER(name) decltype(&::name) name = nullptr;
    ZIDUVE_EXPORTS(ZIDUVE_EXPORT_POINTER)
#undef ZIDUVE_EXPORT_POINTER
};

void *handle = nullptr;
Exports exports;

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

// The export table, loading the library first; a library that cannot be
// loaded ends the tool (exit status 2), as no command can run without it.
const Exports &library() {
    std::string error;
    if (!load_library(error)) {
        std::fprintf(stderr, "ziduve: %s\nziduve: veja também `ziduve diagnostico`\n", error.c_str());
        std::exit(EXIT_ERRO_LIB);
    }
    return exports;
}

}  // namespace

std::string library_file() {
    std::error_code ec;
    if (std::filesystem::equivalent("/proc/self/exe", ZIDUVE_CLI_BUILD_FILE, ec)) return ZIDUVE_BUILD_LIBRARY;
    return ZIDUVE_LIBRARY_SONAME;
}

bool load_library(std::string &error) {
    if (handle != nullptr) return true;
    void *loaded = ::dlopen(library_file().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (loaded == nullptr) {
        const char *why = ::dlerror();
        error = explain_load_error(library_file(), why ? why : "erro desconhecido");
        return false;
    }
    Exports found;
    bool complete = true;
#define ZIDUVE_EXPORT_LOOKUP(name)                                                                            \
    found.name = reinterpret_cast<decltype(&::name)>(::dlsym(loaded, #name));                                 \
    if (found.name == nullptr) {                                                                              \
        complete = false;                                                                                     \
        error = library_file() + " não exporta " #name " (de outra versão); instale o " + library_package() + \
                " da versão deste ziduve";                                                                    \
    }
    ZIDUVE_EXPORTS(ZIDUVE_EXPORT_LOOKUP)
#undef ZIDUVE_EXPORT_LOOKUP
    if (!complete) {
        ::dlclose(loaded);
        return false;
    }
    exports = found;
    handle = loaded;
    return true;
}

std::string loaded_library_path() {
    if (handle == nullptr) return {};
    link_map *map = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) return {};
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::canonical(map->l_name, ec);
    return ec ? std::string(map->l_name) : resolved.string();
}

}  // namespace ziduve::cli

using ziduve::cli::library;

// ---- The forwarders -------------------------------------------------------

const char *AtivarSAT(int s, int sub, const char *code, const char *cnpj, int uf) {
    return library().AtivarSAT(s, sub, code, cnpj, uf);
}
const char *EnviarDadosVenda(int s, const char *code, const char *sale) {
    return library().EnviarDadosVenda(s, code, sale);
}
const char *CancelarUltimaVenda(int s, const char *code, const char *key, const char *doc) {
    return library().CancelarUltimaVenda(s, code, key, doc);
}
const char *TesteFimAFim(int s, const char *code, const char *sale) { return library().TesteFimAFim(s, code, sale); }
const char *ConsultarStatusOperacional(int s, const char *code) {
    return library().ConsultarStatusOperacional(s, code);
}
const char *ConsultarSAT(int s) { return library().ConsultarSAT(s); }
const char *ConfigurarInterfaceDeRede(int s, const char *code, const char *settings) {
    return library().ConfigurarInterfaceDeRede(s, code, settings);
}
const char *ConsultarNumeroSessao(int s, const char *code, int asked) {
    return library().ConsultarNumeroSessao(s, code, asked);
}
const char *ConsultarUltimaSessaoFiscal(int s, const char *code) {
    return library().ConsultarUltimaSessaoFiscal(s, code);
}
const char *AssociarAssinatura(int s, const char *code, const char *cnpj, const char *signature) {
    return library().AssociarAssinatura(s, code, cnpj, signature);
}
const char *AtualizarSoftwareSAT(int s, const char *code) { return library().AtualizarSoftwareSAT(s, code); }
const char *ExtrairLogs(int s, const char *code) { return library().ExtrairLogs(s, code); }
const char *BloquearSAT(int s, const char *code) { return library().BloquearSAT(s, code); }
const char *DesbloquearSAT(int s, const char *code) { return library().DesbloquearSAT(s, code); }
const char *TrocarCodigoDeAtivacao(int s, const char *code, int option, const char *fresh, const char *again) {
    return library().TrocarCodigoDeAtivacao(s, code, option, fresh, again);
}
const char *ComunicarCertificadoICPBRASIL(int s, const char *code, const char *certificate) {
    return library().ComunicarCertificadoICPBRASIL(s, code, certificate);
}
const char *Base64ToAscii(void) { return library().Base64ToAscii(); }
const char *GetMapaPortasSAT(void) { return library().GetMapaPortasSAT(); }
const char *GetPortaSAT(void) { return library().GetPortaSAT(); }
int SetPortaSAT(const char *port) { return library().SetPortaSAT(port); }
const char *VersaoLib(void) { return library().VersaoLib(); }
int GeraNumeroSessao(void) { return library().GeraNumeroSessao(); }
