// The sixteen SAT commands as the tools see them: each command's options on
// the command line, its method and fields in the hub protocol, and the
// document that --salvar writes. The tool's command definitions, its hub
// client's routes and the hub's methods are views of this one table. What
// the library also needs of a command (its name, timeout, argument bytes)
// is src/shared/command_list.h's; the rows follow that list, one by one.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "command_list.h"

namespace ziduve::tools {

enum class FieldKind {
    Integer,   // decimal, within [low, high] (the hub checks the range)
    Field,     // one field of the request: no "|" nor line break
    Document,  // a document: any text without NUL
    Secret,    // like Field, never empty, and never journaled nor logged
};

// What an argument is for, beyond its kind.
enum class ArgumentUse {
    Plain,
    // The activation code: a tool option, never a hub field, since the hub
    // holds the code. With hub_field set, it goes to the hub in the role the
    // field names (TrocarCodigoDeAtivacao's emergency code, with opcao 2).
    ActivationCode,
    // The confirmation of a new code: the tool checks it equals the new
    // code; the hub sends its one new code as both.
    Confirmation,
};

inline constexpr long long INT32_LOW = -2147483647LL - 1, INT32_HIGH = 2147483647LL;

struct CommandArgument {
    const char *option = nullptr;     // "--dadosVenda"; nullptr ends a row's list
    const char *hub_field = nullptr;  // "dados_venda"; nullptr: not sent to the hub
    FieldKind kind = FieldKind::Field;
    const char *help = "";
    ArgumentUse use = ArgumentUse::Plain;
    const char *env = nullptr;  // Secret: the environment variable that may hold it
    long long low = INT32_LOW, high = INT32_HIGH;
};

// The document a successful reply carries, as --salvar writes it.
enum class SavedDocument { None, Venda, Cancelamento, Teste, Logs };

struct CommandRow {
    const char *name;        // the export and the tool's command: "EnviarDadosVenda"
    const char *hub_method;  // the hub protocol's path: "enviardadosvenda"
    const char *description;
    std::array<CommandArgument, 4> arguments;  // in the export's order
    SavedDocument saved = SavedDocument::None;
    const char *document_field = nullptr;  // the reply field holding it in Base64: "arquivoCFeSAT"
    // The device issues a fiscal document (a sale, a cancellation): a lost
    // reply is asked back by its session, and a repeat must not issue another.
    bool issues_receipt = false;

    std::span<const CommandArgument> args() const {
        std::size_t n = 0;
        while (n < arguments.size() && arguments[n].option != nullptr) ++n;
        return {arguments.data(), n};
    }
    // nullptr for an option the command does not have.
    constexpr const CommandArgument *argument(std::string_view option) const {
        for (const CommandArgument &a : arguments)
            if (a.option != nullptr && option == a.option) return &a;
        return nullptr;
    }
};

inline constexpr const char *ENV_ACTIVATION_CODE = "ZIDUVE_CODIGO_ATIVACAO";
inline constexpr const char *ENV_NEW_CODE = "ZIDUVE_NOVO_CODIGO";
inline constexpr const char *ENV_NEW_CODE_CONFIRMATION = "ZIDUVE_CONF_NOVO_CODIGO";

namespace command_table {
constexpr const char *CODE_HELP = "código de ativação";
constexpr CommandArgument code(const char *option) {
    return {option, nullptr, FieldKind::Secret, CODE_HELP, ArgumentUse::ActivationCode, ENV_ACTIVATION_CODE};
}
constexpr CommandArgument integer(const char *option, const char *field, const char *help, long long low = INT32_LOW,
                                  long long high = INT32_HIGH) {
    return {option, field, FieldKind::Integer, help, ArgumentUse::Plain, nullptr, low, high};
}
constexpr CommandArgument field(const char *option, const char *hub_field, const char *help) {
    return {option, hub_field, FieldKind::Field, help};
}
constexpr CommandArgument document(const char *option, const char *hub_field, const char *help) {
    return {option, hub_field, FieldKind::Document, help};
}
}  // namespace command_table

inline constexpr std::array<CommandRow, command_list::COUNT> COMMANDS = [] {
    using namespace command_table;
    return std::array<CommandRow, command_list::COUNT>{{
        {"AtivarSAT",
         "ativarsat",
         "ativa o SAT",
         {integer("--subComando", "tipo_certificado",
                  "1 certificado AC-SAT/SEFAZ, 2 ICP-BRASIL, 3 renovação ICP-BRASIL"),
          code("--codigoDeAtivacao"), field("--CNPJ", "cnpj", "CNPJ do contribuinte"),
          integer("--cUF", "codigo_uf", "código IBGE da UF")}},
        {"EnviarDadosVenda",
         "enviardadosvenda",
         "envia o CF-e de venda",
         {code("--codigoDeAtivacao"), document("--dadosVenda", "dados_venda", "XML do CF-e de venda")},
         SavedDocument::Venda,
         "arquivoCFeSAT",
         true},
        {"CancelarUltimaVenda",
         "cancelarultimavenda",
         "cancela a última venda",
         {code("--codigoDeAtivacao"), field("--chave", "chave_cfe", "chave de acesso do CF-e a cancelar (CFe...)"),
          document("--dadosCancelamento", "dados_cancelamento", "XML do CF-e de cancelamento")},
         SavedDocument::Cancelamento,
         "arquivoCFeBase64",
         true},
        {"TesteFimAFim",
         "testefimafim",
         "teste fim a fim com a SEFAZ",
         {code("--codigoDeAtivacao"), document("--dadosVenda", "dados_venda", "XML do CF-e de teste")},
         SavedDocument::Teste,
         "arquivoCFeBase64"},
        {"ConsultarStatusOperacional",
         "consultarstatusoperacional",
         "estado de operação do SAT",
         {code("--codigoDeAtivacao")}},
        {"ConsultarSAT", "consultarsat", "verifica se o SAT responde", {}},
        {"ConfigurarInterfaceDeRede",
         "configurarinterfacederede",
         "configura a rede do SAT",
         {code("--codigoDeAtivacao"), document("--DadosConfiguracao", "configuracao", "XML da configuração de rede")}},
        {"ConsultarNumeroSessao",
         "consultarnumerosessao",
         "resposta guardada de uma sessão anterior",
         {code("--CodAtivacao"), integer("--numeroSessao", "numero_sessao", "a sessão consultada", 0, 999999)}},
        {"ConsultarUltimaSessaoFiscal",
         "consultarultimasessaofiscal",
         "resposta da última venda ou cancelamento",
         {code("--codigoDeAtivacao")}},
        {"AssociarAssinatura",
         "associarassinatura",
         "associa a assinatura do aplicativo comercial",
         {code("--codativacao"), field("--CNPJvalue", "sequencia_cnpj", "CNPJ da software house e do contribuinte"),
          document("--assinaturaCNPJs", "assinatura_ac", "assinatura dos CNPJs")}},
        {"AtualizarSoftwareSAT", "atualizarsoftwaresat", "atualiza o software do SAT", {code("--CodigoAtivacao")}},
        {"ExtrairLogs",
         "extrairlogs",
         "extrai o log do SAT",
         {code("--CodigoAtivacao")},
         SavedDocument::Logs,
         "arquivoLog"},
        {"BloquearSAT", "bloquearsat", "bloqueia o SAT", {code("--CodigoAtivacao")}},
        {"DesbloquearSAT", "desbloquearsat", "desbloqueia o SAT", {code("--CodigoAtivacao")}},
        {"TrocarCodigoDeAtivacao",
         "trocarcodigodeativacao",
         "troca o código de ativação",
         {CommandArgument{"--CodigoAtivacao", "codigo_emergencia", FieldKind::Secret,
                          "código de ativação atual (ou de emergência, com --opcao 2)", ArgumentUse::ActivationCode,
                          ENV_ACTIVATION_CODE},
          integer("--opcao", "opcao", "1 código de ativação, 2 código de emergência", 1, 2),
          CommandArgument{"--novoCodigo", "novo_codigo_ativacao", FieldKind::Secret, "novo código de ativação",
                          ArgumentUse::Plain, ENV_NEW_CODE},
          CommandArgument{"--confNovoCodigo", nullptr, FieldKind::Secret, "confirmação do novo código",
                          ArgumentUse::Confirmation, ENV_NEW_CODE_CONFIRMATION}}},
        {"ComunicarCertificadoICPBRASIL",
         "comunicarcertificadoicpbrasil",
         "instala o certificado ICP-BRASIL",
         {code("--codigoDeAtivacao"), document("--Certificado", "certificado", "certificado ICP-BRASIL")}},
    }};
}();

// Row by row in the order of command_list.h.
static_assert(
    [] {
        constexpr std::string_view NAMES[] = {
#define ZIDUVE_COMMAND_NAME(name, ...) #name,
            ZIDUVE_COMMAND_LIST(ZIDUVE_COMMAND_NAME)
#undef ZIDUVE_COMMAND_NAME
        };
        for (std::size_t i = 0; i < COMMANDS.size(); ++i)
            if (COMMANDS[i].name != NAMES[i]) return false;
        return true;
    }(),
    "COMMANDS follows ZIDUVE_COMMAND_LIST row by row");

// nullptr for a name that is not one of the sixteen.
constexpr const CommandRow *find_command(std::string_view name) {
    for (const CommandRow &row : COMMANDS)
        if (name == row.name) return &row;
    return nullptr;
}
constexpr const CommandRow *find_hub_method(std::string_view method) {
    for (const CommandRow &row : COMMANDS)
        if (method == row.hub_method) return &row;
    return nullptr;
}

}  // namespace ziduve::tools
