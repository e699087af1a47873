// The sixteen SAT commands, once: for each, what the library, the tools, the
// tests and the export lists all need of it. Needs nothing but the
// preprocessor, so that every program of the tree can include it.
//
// ZIDUVE_COMMAND_LIST(X) calls X(name, wire, timeout, match, logs_own_reply)
// once per command, in the order that indexes the library's timeouts:
//   name            the C export and the [TIMEOUT] key in vezivevi.ini
//   wire            the request's command field and the log's name for it
//   timeout         seconds: the reply timeout by default, which is also the
//                   least that vezivevi.ini may set
//   match           which replies answer it (a ReplyMatch of the library):
//                   own_session for a command about itself; the session-less
//                   queries about another session take theirs
//   logs_own_reply  it logs its whole reply itself above log level 1
#pragma once

// clang-format off
#define ZIDUVE_COMMAND_LIST(X)                                                                       \
    X(EnviarDadosVenda, "EnviarDadosVenda", 25, own_session, true)                                   \
    X(TrocarCodigoDeAtivacao, "TrocarCodigoDeAtivacaoSAT", 20, own_session, false)                   \
    X(AtivarSAT, "AtivarSAT", 1800, own_session, false)                                              \
    X(CancelarUltimaVenda, "CancelarUltimaVenda", 8, own_session, true)                              \
    X(ConsultarSAT, "ConsultarSAT", 3, own_session, false)                                           \
    X(TesteFimAFim, "TesteFimAFim", 20, own_session, false)                                          \
    X(ConsultarStatusOperacional, "ConsultarStatusOperacional", 10, own_session, false)              \
    X(ConsultarNumeroSessao, "ConsultarNumeroSessao", 20, own_or_asked_session, false)               \
    X(ConsultarUltimaSessaoFiscal, "ConsultarUltimaSessaoFiscal", 20, fiscal_session, false)         \
    X(ConfigurarInterfaceDeRede, "ConfigurarInterfaceDeRede", 35, own_session, false)                \
    X(AssociarAssinatura, "AssociarAssinatura", 1800, own_session, false)                            \
    X(AtualizarSoftwareSAT, "AtualizarSoftwareSAT", 1800, own_session, false)                        \
    X(ExtrairLogs, "ExtrairLogs", 40, own_session, false)                                            \
    X(BloquearSAT, "BloquearSAT", 300, own_session, false)                                           \
    X(DesbloquearSAT, "DesbloquearSAT", 300, own_session, false)                                     \
    X(ComunicarCertificadoICPBRASIL, "ComunicarCertificadoICPBRASIL", 300, own_session, false)
// clang-format on

namespace ziduve::command_list {

// Each command's index in the list: CommandId::ConsultarSAT is 4.
enum class CommandId : unsigned {
#define ZIDUVE_COMMAND_ID(name, wire, timeout, match, logs_own_reply) name,
    ZIDUVE_COMMAND_LIST(ZIDUVE_COMMAND_ID)
#undef ZIDUVE_COMMAND_ID
};

inline constexpr unsigned COUNT = 0
#define ZIDUVE_COMMAND_ONE(name, wire, timeout, match, logs_own_reply) +1
    ZIDUVE_COMMAND_LIST(ZIDUVE_COMMAND_ONE)
#undef ZIDUVE_COMMAND_ONE
    ;

constexpr unsigned index_of(CommandId id) { return static_cast<unsigned>(id); }

}  // namespace ziduve::command_list
