// The sixteen SAT commands, once: for each, what the library, the tools, the
// tests and the export lists all need of it. Needs nothing but the
// preprocessor, so that every program of the tree can include it.
//
// ZIDUVE_COMMAND_LIST(X) calls X(name, wire, timeout, match, logs_own_reply,
// arg_bytes) once per command, in the order of ziduve.h, which also indexes
// the library's timeouts and the tools' command table:
//   name            the C export and the [TIMEOUT] key in vezivevi.ini
//   wire            the request's command field and the log's name for it
//   timeout         seconds: the reply timeout by default, which is also the
//                   least that vezivevi.ini may set
//   match           which replies answer it (a ReplyMatch of the library):
//                   own_session for a command about itself; the session-less
//                   queries about another session take theirs
//   logs_own_reply  it logs its whole reply itself above log level 1
//   arg_bytes       the size of its arguments on a 32-bit stack, the number
//                   in its decorated Windows name (AtivarSAT@20); the library
//                   checks it against the prototype
// ZIDUVE_HELPER_LIST(X) calls X(name, arg_bytes) for the other exports, and
// ZIDUVE_EXPORT_LIST(X) both, commands first: an X that takes (name, ...)
// serves all three. cmake/exports.cmake reads the X(...) lines of this file
// for the export lists of the module, one entry a line as written here.
#pragma once

// clang-format off
#define ZIDUVE_COMMAND_LIST(X)                                                                       \
    X(AtivarSAT, "AtivarSAT", 1800, own_session, false, 20)                                          \
    X(EnviarDadosVenda, "EnviarDadosVenda", 25, own_session, true, 12)                               \
    X(CancelarUltimaVenda, "CancelarUltimaVenda", 8, own_session, true, 16)                          \
    X(TesteFimAFim, "TesteFimAFim", 20, own_session, false, 12)                                      \
    X(ConsultarStatusOperacional, "ConsultarStatusOperacional", 10, own_session, false, 8)           \
    X(ConsultarSAT, "ConsultarSAT", 3, own_session, false, 4)                                        \
    X(ConfigurarInterfaceDeRede, "ConfigurarInterfaceDeRede", 35, own_session, false, 12)            \
    X(ConsultarNumeroSessao, "ConsultarNumeroSessao", 20, own_or_asked_session, false, 12)           \
    X(ConsultarUltimaSessaoFiscal, "ConsultarUltimaSessaoFiscal", 20, fiscal_session, false, 8)      \
    X(AssociarAssinatura, "AssociarAssinatura", 1800, own_session, false, 16)                        \
    X(AtualizarSoftwareSAT, "AtualizarSoftwareSAT", 1800, own_session, false, 8)                     \
    X(ExtrairLogs, "ExtrairLogs", 40, own_session, false, 8)                                         \
    X(BloquearSAT, "BloquearSAT", 300, own_session, false, 8)                                        \
    X(DesbloquearSAT, "DesbloquearSAT", 300, own_session, false, 8)                                  \
    X(TrocarCodigoDeAtivacao, "TrocarCodigoDeAtivacaoSAT", 20, own_session, false, 20)               \
    X(ComunicarCertificadoICPBRASIL, "ComunicarCertificadoICPBRASIL", 300, own_session, false, 12)

#define ZIDUVE_HELPER_LIST(X)                                                                        \
    X(Base64ToAscii, 0)                                                                              \
    X(GetMapaPortasSAT, 0)                                                                           \
    X(GetPortaSAT, 0)                                                                                \
    X(SetPortaSAT, 4)                                                                                \
    X(VersaoLib, 0)                                                                                  \
    X(GeraNumeroSessao, 0)
// clang-format on

#define ZIDUVE_EXPORT_LIST(X) ZIDUVE_COMMAND_LIST(X) ZIDUVE_HELPER_LIST(X)

namespace ziduve::command_list {

// Each command's index in the list: CommandId::ConsultarSAT is 4.
enum class CommandId : unsigned {
#define ZIDUVE_COMMAND_ID(name, ...) name,
    ZIDUVE_COMMAND_LIST(ZIDUVE_COMMAND_ID)
#undef ZIDUVE_COMMAND_ID
};

inline constexpr unsigned COUNT = 0
#define ZIDUVE_COMMAND_ONE(name, ...) +1
    ZIDUVE_COMMAND_LIST(ZIDUVE_COMMAND_ONE)
#undef ZIDUVE_COMMAND_ONE
    ;

constexpr unsigned index_of(CommandId id) { return static_cast<unsigned>(id); }

// Every export, commands first.
inline constexpr unsigned EXPORT_COUNT = 0
#define ZIDUVE_EXPORT_ONE(name, ...) +1
    ZIDUVE_EXPORT_LIST(ZIDUVE_EXPORT_ONE)
#undef ZIDUVE_EXPORT_ONE
    ;

}  // namespace ziduve::command_list
