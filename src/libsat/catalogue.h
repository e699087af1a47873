// The command catalogue: one record per SAT command with every fact of it
// that the library needs, written once. The call frame, the exchange (the
// flags, through the call) and the configuration reader (the timeouts,
// through TIMEOUT_SETTINGS) read these records; nothing compares a
// command's name to find out how it behaves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "commusb/commusb.h"
#include "utils/utils.h"

namespace ziduve {

struct CommandInfo {
    const char *exported_name;  // the C export; logged when an argument is refused
    const char *command_name;   // the wire name: the request's second field and the log name
    const char *timeout_key;    // "TIMEOUT:" and the exported name, in vezivevi.ini
    int32_t LibConfig::*timeout;
    int32_t timeout_floor;  // seconds: the default and the least that the file may set
    // Which replies answer it: own_session for a command about itself; the
    // session-less queries about another session take theirs.
    ReplyMatch match;
    // Logs its whole reply itself above log level 1 (a document).
    bool logs_own_reply;
};

// In the order of LibConfig's timeout fields (tied below).
#define ZIDUVE_COMMAND(name, wire, floor, match, logs_own_reply) \
    { #name, wire, "TIMEOUT:" #name, &LibConfig::timeout_##name, floor, match, logs_own_reply }
inline constexpr CommandInfo CATALOGUE[] = {
    ZIDUVE_COMMAND(EnviarDadosVenda, "EnviarDadosVenda", 25, ReplyMatch::own_session, true),
    ZIDUVE_COMMAND(TrocarCodigoDeAtivacao, "TrocarCodigoDeAtivacaoSAT", 20, ReplyMatch::own_session, false),
    ZIDUVE_COMMAND(AtivarSAT, "AtivarSAT", 1800, ReplyMatch::own_session, false),
    ZIDUVE_COMMAND(CancelarUltimaVenda, "CancelarUltimaVenda", 8, ReplyMatch::own_session, true),
    ZIDUVE_COMMAND(ConsultarSAT, "ConsultarSAT", 3, ReplyMatch::own_session, false),
    ZIDUVE_COMMAND(TesteFimAFim, "TesteFimAFim", 20, ReplyMatch::own_session, false),
    ZIDUVE_COMMAND(ConsultarStatusOperacional, "ConsultarStatusOperacional", 10, ReplyMatch::own_session, false),
    ZIDUVE_COMMAND(ConsultarNumeroSessao, "ConsultarNumeroSessao", 20, ReplyMatch::own_or_asked_session, false),
    ZIDUVE_COMMAND(ConsultarUltimaSessaoFiscal, "ConsultarUltimaSessaoFiscal", 20, ReplyMatch::fiscal_session, false),
    ZIDUVE_COMMAND(ConfigurarInterfaceDeRede, "ConfigurarInterfaceDeRede", 35, ReplyMatch::own_session, false),
    ZIDUVE_COMMAND(AssociarAssinatura, "AssociarAssinatura", 1800, ReplyMatch::own_session, false),
    ZIDUVE_COMMAND(AtualizarSoftwareSAT, "AtualizarSoftwareSAT", 1800, ReplyMatch::own_session, false),
    ZIDUVE_COMMAND(ExtrairLogs, "ExtrairLogs", 40, ReplyMatch::own_session, false),
    ZIDUVE_COMMAND(BloquearSAT, "BloquearSAT", 300, ReplyMatch::own_session, false),
    ZIDUVE_COMMAND(DesbloquearSAT, "DesbloquearSAT", 300, ReplyMatch::own_session, false),
    ZIDUVE_COMMAND(ComunicarCertificadoICPBRASIL, "ComunicarCertificadoICPBRASIL", 300, ReplyMatch::own_session, false),
};
#undef ZIDUVE_COMMAND

inline constexpr std::size_t COMMAND_COUNT = sizeof CATALOGUE / sizeof CATALOGUE[0];
static_assert(COMMAND_COUNT == TIMEOUT_COUNT);

namespace detail {
// Every timeout field of LibConfig, once each and in its order: the
// catalogue's fields lie one behind the other from the first timeout on.
constexpr bool timeouts_follow_the_fields() {
    constexpr LibConfig probe{};
    if (&(probe.*CATALOGUE[0].timeout) != &probe.timeout_EnviarDadosVenda) return false;
    for (std::size_t i = 1; i < COMMAND_COUNT; ++i)
        if (!(&(probe.*CATALOGUE[i - 1].timeout) < &(probe.*CATALOGUE[i].timeout))) return false;
    return &(probe.*CATALOGUE[COMMAND_COUNT - 1].timeout) == &probe.timeout_ComunicarCertificadoICPBRASIL;
}
}  // namespace detail
static_assert(detail::timeouts_follow_the_fields(), "the catalogue lists the timeouts in LibConfig's order");

// The records by their exported names, for the exports.
namespace detail {
constexpr bool same_text(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}
constexpr std::size_t index_of(const char *exported_name) {
    std::size_t i = 0;
    while (i < COMMAND_COUNT && !same_text(CATALOGUE[i].exported_name, exported_name)) ++i;
    return i;  // COMMAND_COUNT, out of range, fails the compilation
}
}  // namespace detail
namespace commands {
#define ZIDUVE_BY_NAME(name) inline constexpr const CommandInfo &name = CATALOGUE[detail::index_of(#name)];
ZIDUVE_BY_NAME(EnviarDadosVenda)
ZIDUVE_BY_NAME(TrocarCodigoDeAtivacao)
ZIDUVE_BY_NAME(AtivarSAT)
ZIDUVE_BY_NAME(CancelarUltimaVenda)
ZIDUVE_BY_NAME(ConsultarSAT)
ZIDUVE_BY_NAME(TesteFimAFim)
ZIDUVE_BY_NAME(ConsultarStatusOperacional)
ZIDUVE_BY_NAME(ConsultarNumeroSessao)
ZIDUVE_BY_NAME(ConsultarUltimaSessaoFiscal)
ZIDUVE_BY_NAME(ConfigurarInterfaceDeRede)
ZIDUVE_BY_NAME(AssociarAssinatura)
ZIDUVE_BY_NAME(AtualizarSoftwareSAT)
ZIDUVE_BY_NAME(ExtrairLogs)
ZIDUVE_BY_NAME(BloquearSAT)
ZIDUVE_BY_NAME(DesbloquearSAT)
ZIDUVE_BY_NAME(ComunicarCertificadoICPBRASIL)
#undef ZIDUVE_BY_NAME
}  // namespace commands

}  // namespace ziduve
