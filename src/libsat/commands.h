// Names and timeouts of the sixteen SAT commands.
#pragma once

#include "libsat/call_frame.h"

namespace ziduve::commands {

// Builds a record from one name: its text, the wire name and the pointer to its timeout field.
// __VA_OPT__ adds the comma only when more arguments follow, so a short entry leaves the remaining
// members to their defaults.
#define ZIDUVE_COMMAND(name, wire, ...) \
    inline constexpr CommandInfo name{#name, wire, &LibConfig::timeout_##name __VA_OPT__(, ) __VA_ARGS__};

// The arguments are positional: an entry that sets the last flag must spell out
// ReplyMatch::own_session first. Each entry is a separate constant, so their order carries no
// meaning.
ZIDUVE_COMMAND(AtivarSAT, "AtivarSAT")
ZIDUVE_COMMAND(EnviarDadosVenda, "EnviarDadosVenda", ReplyMatch::own_session, true)
ZIDUVE_COMMAND(CancelarUltimaVenda, "CancelarUltimaVenda", ReplyMatch::own_session, true)
ZIDUVE_COMMAND(TesteFimAFim, "TesteFimAFim")
ZIDUVE_COMMAND(ConsultarStatusOperacional, "ConsultarStatusOperacional")
ZIDUVE_COMMAND(ConsultarSAT, "ConsultarSAT")
ZIDUVE_COMMAND(ConfigurarInterfaceDeRede, "ConfigurarInterfaceDeRede")
ZIDUVE_COMMAND(ConsultarNumeroSessao, "ConsultarNumeroSessao", ReplyMatch::own_or_asked_session)
ZIDUVE_COMMAND(ConsultarUltimaSessaoFiscal, "ConsultarUltimaSessaoFiscal", ReplyMatch::fiscal_session)
ZIDUVE_COMMAND(AssociarAssinatura, "AssociarAssinatura")
ZIDUVE_COMMAND(AtualizarSoftwareSAT, "AtualizarSoftwareSAT")
ZIDUVE_COMMAND(ExtrairLogs, "ExtrairLogs")
ZIDUVE_COMMAND(BloquearSAT, "BloquearSAT")
ZIDUVE_COMMAND(DesbloquearSAT, "DesbloquearSAT")
ZIDUVE_COMMAND(TrocarCodigoDeAtivacao, "TrocarCodigoDeAtivacaoSAT")
ZIDUVE_COMMAND(ComunicarCertificadoICPBRASIL, "ComunicarCertificadoICPBRASIL")

#undef ZIDUVE_COMMAND

}  // namespace ziduve::commands
