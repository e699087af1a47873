// The library's export of each of the sixteen commands, called with its
// arguments in the export's order. The tool gives them from its options,
// the hub from a checkout's fields and the code it holds: each through an
// ExportArguments of its own, so that neither lists the exports again.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "commands.h"
#include "ziduve.h"

namespace ziduve::tools {

// A command's arguments by their place in its row (CommandRow::arguments,
// which is the export's order after the session).
class ExportArguments {
public:
    virtual const char *text(std::size_t place) const = 0;
    virtual int integer(std::size_t place) const = 0;

protected:
    ~ExportArguments() = default;
};

struct ExportCall {
    std::string_view name;
    const char *(*call)(int session, const ExportArguments &arguments);
};

// In the order of COMMANDS.
inline constexpr std::array<ExportCall, command_list::COUNT> EXPORT_CALLS = {{
    {"AtivarSAT",
     [](int s, const ExportArguments &a) { return AtivarSAT(s, a.integer(0), a.text(1), a.text(2), a.integer(3)); }},
    {"EnviarDadosVenda", [](int s, const ExportArguments &a) { return EnviarDadosVenda(s, a.text(0), a.text(1)); }},
    {"CancelarUltimaVenda",
     [](int s, const ExportArguments &a) { return CancelarUltimaVenda(s, a.text(0), a.text(1), a.text(2)); }},
    {"TesteFimAFim", [](int s, const ExportArguments &a) { return TesteFimAFim(s, a.text(0), a.text(1)); }},
    {"ConsultarStatusOperacional",
     [](int s, const ExportArguments &a) { return ConsultarStatusOperacional(s, a.text(0)); }},
    {"ConsultarSAT", [](int s, const ExportArguments &) { return ConsultarSAT(s); }},
    {"ConfigurarInterfaceDeRede",
     [](int s, const ExportArguments &a) { return ConfigurarInterfaceDeRede(s, a.text(0), a.text(1)); }},
    {"ConsultarNumeroSessao",
     [](int s, const ExportArguments &a) { return ConsultarNumeroSessao(s, a.text(0), a.integer(1)); }},
    {"ConsultarUltimaSessaoFiscal",
     [](int s, const ExportArguments &a) { return ConsultarUltimaSessaoFiscal(s, a.text(0)); }},
    {"AssociarAssinatura",
     [](int s, const ExportArguments &a) { return AssociarAssinatura(s, a.text(0), a.text(1), a.text(2)); }},
    {"AtualizarSoftwareSAT", [](int s, const ExportArguments &a) { return AtualizarSoftwareSAT(s, a.text(0)); }},
    {"ExtrairLogs", [](int s, const ExportArguments &a) { return ExtrairLogs(s, a.text(0)); }},
    {"BloquearSAT", [](int s, const ExportArguments &a) { return BloquearSAT(s, a.text(0)); }},
    {"DesbloquearSAT", [](int s, const ExportArguments &a) { return DesbloquearSAT(s, a.text(0)); }},
    {"TrocarCodigoDeAtivacao",
     [](int s, const ExportArguments &a) {
         return TrocarCodigoDeAtivacao(s, a.text(0), a.integer(1), a.text(2), a.text(3));
     }},
    {"ComunicarCertificadoICPBRASIL",
     [](int s, const ExportArguments &a) { return ComunicarCertificadoICPBRASIL(s, a.text(0), a.text(1)); }},
}};

static_assert(
    [] {
        for (std::size_t i = 0; i < COMMANDS.size(); ++i)
            if (EXPORT_CALLS[i].name != COMMANDS[i].name) return false;
        return true;
    }(),
    "EXPORT_CALLS follows COMMANDS row by row");

// Calls the export of command, a row of COMMANDS; returns its text (the
// library's storage, valid until its next call), or nullptr where the
// export refuses its arguments.
inline const char *call_export(const CommandRow &command, int session, const ExportArguments &arguments) {
    return EXPORT_CALLS[static_cast<std::size_t>(&command - COMMANDS.data())].call(session, arguments);
}

}  // namespace ziduve::tools
