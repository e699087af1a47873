#include "methods.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "ziduve.h"

namespace ziduve::hub {

namespace {

int integer(const Fields &f, const char *name) {
    int value = 0;
    const std::string &text = f.find(name)->second;
    std::from_chars(text.data(), text.data() + text.size(), value);  // checked on arrival
    return value;
}
const char *text(const Fields &f, const char *name) { return f.find(name)->second.c_str(); }

constexpr FieldRule INT32{"", FieldKind::Integer, -2147483647LL - 1, 2147483647LL};

FieldRule integer_field(const char *name, long long low = INT32.low, long long high = INT32.high) {
    return {name, FieldKind::Integer, low, high};
}

const std::vector<Method> METHODS = {
    {"ativarsat",
     {integer_field("tipo_certificado"), {"cnpj", FieldKind::Field}, integer_field("codigo_uf")},
     Special::None,
     [](int s, const std::string &code, const Fields &f) {
         return AtivarSAT(s, integer(f, "tipo_certificado"), code.c_str(), text(f, "cnpj"), integer(f, "codigo_uf"));
     }},
    {"comunicarcertificadoicpbrasil",
     {{"certificado", FieldKind::Document}},
     Special::None,
     [](int s, const std::string &code, const Fields &f) {
         return ComunicarCertificadoICPBRASIL(s, code.c_str(), text(f, "certificado"));
     }},
    {"enviardadosvenda",
     {{"dados_venda", FieldKind::Document}},
     Special::None,
     [](int s, const std::string &code, const Fields &f) {
         return EnviarDadosVenda(s, code.c_str(), text(f, "dados_venda"));
     }},
    {"cancelarultimavenda",
     {{"chave_cfe", FieldKind::Field}, {"dados_cancelamento", FieldKind::Document}},
     Special::None,
     [](int s, const std::string &code, const Fields &f) {
         return CancelarUltimaVenda(s, code.c_str(), text(f, "chave_cfe"), text(f, "dados_cancelamento"));
     }},
    {"consultarsat", {}, Special::None, [](int s, const std::string &, const Fields &) { return ConsultarSAT(s); }},
    {"testefimafim",
     {{"dados_venda", FieldKind::Document}},
     Special::None,
     [](int s, const std::string &code, const Fields &f) {
         return TesteFimAFim(s, code.c_str(), text(f, "dados_venda"));
     }},
    {"consultarstatusoperacional",
     {},
     Special::None,
     [](int s, const std::string &code, const Fields &) { return ConsultarStatusOperacional(s, code.c_str()); }},
    {"consultarnumerosessao",
     {integer_field("numero_sessao", 0, 999999)},
     Special::SessionQuery,
     [](int s, const std::string &code, const Fields &f) {
         return ConsultarNumeroSessao(s, code.c_str(), integer(f, "numero_sessao"));
     }},
    {"configurarinterfacederede",
     {{"configuracao", FieldKind::Document}},
     Special::None,
     [](int s, const std::string &code, const Fields &f) {
         return ConfigurarInterfaceDeRede(s, code.c_str(), text(f, "configuracao"));
     }},
    {"associarassinatura",
     {{"sequencia_cnpj", FieldKind::Field}, {"assinatura_ac", FieldKind::Document}},
     Special::None,
     [](int s, const std::string &code, const Fields &f) {
         return AssociarAssinatura(s, code.c_str(), text(f, "sequencia_cnpj"), text(f, "assinatura_ac"));
     }},
    {"atualizarsoftwaresat",
     {},
     Special::None,
     [](int s, const std::string &code, const Fields &) { return AtualizarSoftwareSAT(s, code.c_str()); }},
    {"extrairlogs",
     {},
     Special::None,
     [](int s, const std::string &code, const Fields &) { return ExtrairLogs(s, code.c_str()); }},
    {"bloquearsat",
     {},
     Special::None,
     [](int s, const std::string &code, const Fields &) { return BloquearSAT(s, code.c_str()); }},
    {"desbloquearsat",
     {},
     Special::None,
     [](int s, const std::string &code, const Fields &) { return DesbloquearSAT(s, code.c_str()); }},
    {"trocarcodigodeativacao",
     // codigo_emergencia is required with opcao 2 only (checked by the server).
     {{"novo_codigo_ativacao", FieldKind::Secret}, integer_field("opcao", 1, 2)},
     Special::ChangeCode,
     [](int s, const std::string &code, const Fields &f) {
         const int option = integer(f, "opcao");
         // Option 2 unlocks with the emergency code in place of the current one.
         const char *current = option == 2 ? text(f, "codigo_emergencia") : code.c_str();
         const char *fresh = text(f, "novo_codigo_ativacao");
         return TrocarCodigoDeAtivacao(s, current, option, fresh, fresh);
     }},
    {"consultarultimasessaofiscal",
     {},
     Special::None,
     [](int s, const std::string &code, const Fields &) { return ConsultarUltimaSessaoFiscal(s, code.c_str()); }},
    {"ultimaresposta", {}, Special::LastReply, nullptr},
};

}  // namespace

const std::vector<Method> &all_methods() { return METHODS; }

const Method *find_method(std::string_view name) {
    for (const Method &m : METHODS)
        if (m.name == name) return &m;
    return nullptr;
}

std::optional<FieldProblem> check_field(const FieldRule &rule, const std::string &value) {
    const std::string name = rule.name;
    if (value.size() > MAX_FIELD_BYTES)
        return FieldProblem{413, "o campo " + name + " excede o tamanho máximo aceito pelo SAT (" +
                                     std::to_string(MAX_FIELD_BYTES) + " bytes)"};
    if (value.find('\0') != std::string::npos)
        return FieldProblem{400, "o campo " + name + " contém um caractere nulo"};
    switch (rule.kind) {
    case FieldKind::Integer: {
        long long number = 0;
        const char *end = value.data() + value.size();
        auto [ptr, ec] = std::from_chars(value.data(), end, number);
        if (value.empty() || ec != std::errc() || ptr != end || number < rule.low || number > rule.high)
            return FieldProblem{400, "o campo " + name + " deve ser um número inteiro de " + std::to_string(rule.low) +
                                         " a " + std::to_string(rule.high)};
        return std::nullopt;
    }
    case FieldKind::Secret:
        // An empty code would lock the hub out at its next start.
        if (value.empty()) return FieldProblem{400, "o campo " + name + " está vazio"};
        [[fallthrough]];
    case FieldKind::Field:
        // A "|" or a line break would move the request's other fields.
        if (value.find_first_of("|\r\n") != std::string::npos)
            return FieldProblem{400, "o campo " + name + " não pode conter \"|\" nem quebra de linha"};
        return std::nullopt;
    case FieldKind::Document: return std::nullopt;
    }
    return std::nullopt;
}

std::string journal_arguments(const Method &method, const Fields &fields) {
    nlohmann::json args = nlohmann::json::object();
    for (const FieldRule &rule : method.fields) {
        if (rule.kind == FieldKind::Secret) continue;
        auto it = fields.find(rule.name);
        if (it == fields.end()) continue;
        if (rule.kind == FieldKind::Integer) args[rule.name] = std::stoll(it->second);
        else args[rule.name] = it->second;
    }
    // Documents need not be UTF-8; replaced bytes only touch this copy.
    return args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string result_code(std::string_view reply) {
    const std::size_t a = reply.find('|');
    if (a == std::string_view::npos) return {};
    const std::size_t b = reply.find('|', a + 1);
    const std::string_view code = reply.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
    if (code.empty() || code.size() > 5) return {};
    for (const char c : code)
        if (c < '0' || c > '9') return {};
    return std::string(code);
}

std::optional<int> reply_session(std::string_view reply) {
    const std::string_view first = reply.substr(0, reply.find('|'));
    int value = 0;
    auto [ptr, ec] = std::from_chars(first.data(), first.data() + first.size(), value);
    if (first.empty() || ec != std::errc() || ptr != first.data() + first.size()) return std::nullopt;
    return value;
}

}  // namespace ziduve::hub
