#include "hub_client.h"

#include <unistd.h>

#include <httplib.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <ctime>
#include <iostream>
#include <vector>

#include "cli.h"

namespace ziduve::cli {

namespace {

constexpr const char *ENV_TOKEN = "ZIDUVE_HUB_TOKEN";
constexpr const char *ENV_CODIGO = "ZIDUVE_CODIGO_ATIVACAO";
constexpr const char *ENV_NOVO = "ZIDUVE_NOVO_CODIGO";
constexpr const char *ENV_CONF = "ZIDUVE_CONF_NOVO_CODIGO";

enum class Value { Integer, Field, Document };

struct Mapping {
    const char *option;  // "--dadosVenda"
    const char *field;   // "dados_venda"
    Value kind;
};

struct Route {
    const char *command;
    const char *method;
    std::vector<Mapping> fields;
    const char *document = nullptr;  // the reply field that --salvar writes
    const char *suffix = "";         // of the saved CF-e's name
};

// The activation code stays with the hub; these options carry it locally.
bool is_activation_code(const std::string &option) {
    return option == "--codigoDeAtivacao" || option == "--CodAtivacao" || option == "--codativacao" ||
           option == "--CodigoAtivacao";
}

const std::vector<Route> &routes() {
    static const std::vector<Route> table = {
        {"AtivarSAT",
         "ativarsat",
         {{"--subComando", "tipo_certificado", Value::Integer},
          {"--CNPJ", "cnpj", Value::Field},
          {"--cUF", "codigo_uf", Value::Integer}}},
        {"EnviarDadosVenda", "enviardadosvenda", {{"--dadosVenda", "dados_venda", Value::Document}}, "arquivoCFeSAT"},
        {"CancelarUltimaVenda",
         "cancelarultimavenda",
         {{"--chave", "chave_cfe", Value::Field}, {"--dadosCancelamento", "dados_cancelamento", Value::Document}},
         "arquivoCFeBase64",
         "-cancelamento"},
        {"TesteFimAFim",
         "testefimafim",
         {{"--dadosVenda", "dados_venda", Value::Document}},
         "arquivoCFeBase64",
         "-teste"},
        {"ConsultarStatusOperacional", "consultarstatusoperacional", {}},
        {"ConsultarSAT", "consultarsat", {}},
        {"ConfigurarInterfaceDeRede",
         "configurarinterfacederede",
         {{"--DadosConfiguracao", "configuracao", Value::Document}}},
        {"ConsultarNumeroSessao", "consultarnumerosessao", {{"--numeroSessao", "numero_sessao", Value::Integer}}},
        {"ConsultarUltimaSessaoFiscal", "consultarultimasessaofiscal", {}},
        {"AssociarAssinatura",
         "associarassinatura",
         {{"--CNPJvalue", "sequencia_cnpj", Value::Field}, {"--assinaturaCNPJs", "assinatura_ac", Value::Document}}},
        {"AtualizarSoftwareSAT", "atualizarsoftwaresat", {}},
        {"ExtrairLogs", "extrairlogs", {}, "arquivoLog"},
        {"BloquearSAT", "bloquearsat", {}},
        {"DesbloquearSAT", "desbloquearsat", {}},
        {"TrocarCodigoDeAtivacao", "trocarcodigodeativacao", {{"--opcao", "opcao", Value::Integer}}},
        {"ComunicarCertificadoICPBRASIL",
         "comunicarcertificadoicpbrasil",
         {{"--Certificado", "certificado", Value::Document}}},
    };
    return table;
}

const std::optional<std::string> &value_of(const HubCommand &c, const std::string &option) {
    static const std::optional<std::string> none;
    auto it = c.values.find(option);
    return it == c.values.end() ? none : it->second;
}

std::string read_token(const HubOptions &o) {
    if (!o.token.empty()) {
        // A token on the command line would show in the process list.
        if (o.token.size() < 2 || o.token[0] != '@')
            throw UsageError(std::string("--token: use @ARQUIVO (ou a variável ") + ENV_TOKEN +
                             "); o valor na linha de comando aparece na lista de processos");
        return read_text_argument("--token", o.token, true);
    }
    const char *env = std::getenv(ENV_TOKEN);
    return env ? std::string(env) : std::string();
}

// The fields of the request, and the checks the local path makes.
httplib::Params request_fields(const Route &route, const HubCommand &c) {
    httplib::Params fields;
    for (const Mapping &m : route.fields) {
        const std::optional<std::string> &raw = value_of(c, m.option);
        if (!raw) throw UsageError(std::string("falta a opção obrigatória ") + m.option);
        fields.emplace(m.field,
                       m.kind == Value::Integer ? *raw : read_text_argument(m.option, *raw, m.kind == Value::Field));
    }
    if (c.name == "TrocarCodigoDeAtivacao") {
        const std::string fresh = read_secret("--novoCodigo", value_of(c, "--novoCodigo"), ENV_NOVO);
        const std::string confirmation = read_secret("--confNovoCodigo", value_of(c, "--confNovoCodigo"), ENV_CONF);
        // The hub sends one new code as both; a typo must not become the code.
        if (fresh != confirmation) throw UsageError("--novoCodigo e --confNovoCodigo diferem");
        fields.emplace("novo_codigo_ativacao", fresh);
        if (value_of(c, "--opcao") == std::optional<std::string>("2"))
            fields.emplace("codigo_emergencia", read_secret("--CodigoAtivacao (código de emergência)",
                                                            value_of(c, "--CodigoAtivacao"), ENV_CODIGO));
    }
    return fields;
}

int save_document(const Route &route, const HubCommand &c, const std::string &reply) {
    if (route.document == nullptr) return EXIT_SUCESSO;
    std::optional<std::string> b64 = reply_field(c.name, reply, route.document);
    std::optional<std::string> content = b64 ? decode_base64(*b64) : std::nullopt;
    if (!content || content->empty()) {
        std::cerr << "ziduve: " << route.document << " ausente ou inválido na resposta; nada foi salvo\n";
        return EXIT_ERRO_ARQUIVO;
    }
    std::string name;
    if (std::string(route.document) == "arquivoLog") {
        name = log_file_name(std::time(nullptr));
    } else {
        std::optional<std::string> file = cfe_file_name(reply_field(c.name, reply, "chaveConsulta").value_or(""),
                                                        route.suffix);
        if (!file) {
            std::cerr << "ziduve: chave de consulta ausente ou inválida na resposta; nada foi salvo\n";
            return EXIT_ERRO_ARQUIVO;
        }
        name = *file;
    }
    try {
        std::filesystem::path path = ziduve::cli::save_document(c.salvar, name, *content);
        std::cerr << "ziduve: salvo em " << path.string() << "\n";
    } catch (const std::exception &e) {
        std::cerr << "ziduve: " << e.what() << "\n";
        return EXIT_ERRO_ARQUIVO;
    }
    return EXIT_SUCESSO;
}

}  // namespace

void add_hub_options(CLI::App &app, HubOptions &o) {
    app.add_option("--hub", o.url,
                   "executa o comando por um ziduve-hub (https://máquina:porta; http:// só no modo de "
                   "compatibilidade do hub)")
        ->option_text("URL");
    app.add_option("--token", o.token, "@ARQUIVO com o token deste caixa no hub (ou a variável ZIDUVE_HUB_TOKEN)")
        ->option_text("@ARQUIVO");
    app.add_option("--hub-ca", o.ca_file,
                   "certificado do hub (ou da sua autoridade), quando não é de uma AC do sistema")
        ->option_text("ARQUIVO");
    app.add_option("--caixa", o.checkout, "número do caixa no hub (0 a 999)")->option_text("N");
}

int run_through_hub(const HubOptions &o, const HubCommand &c) {
    if (!c.sat) throw UsageError(c.name + " não passa pelo hub: é da biblioteca local");
    if (c.sessao_given) throw UsageError("--sessao não vale com --hub: o hub escolhe os números de sessão");
    if (c.porta_given) throw UsageError("--porta não vale com --hub: a porta é a do hub");
    if (o.checkout < 0 || o.checkout > 999) throw UsageError("--hub precisa de --caixa N (0 a 999)");
    for (const auto &[option, raw] : c.values)
        if (raw && is_activation_code(option) &&
            !(c.name == "TrocarCodigoDeAtivacao" && value_of(c, "--opcao") == std::optional<std::string>("2")))
            throw UsageError(option + " não vale com --hub: o código de ativação fica no hub");

    const Route *route = nullptr;
    for (const Route &r : routes())
        if (c.name == r.command) route = &r;
    if (route == nullptr) throw UsageError(c.name + " não passa pelo hub");

    // URL: scheme://host:port with an optional base path (default /hub/v1).
    const std::size_t scheme_end = o.url.find("://");
    if (scheme_end == std::string::npos) throw UsageError("--hub: URL https://máquina:porta esperada");
    const std::string scheme = o.url.substr(0, scheme_end);
    if (scheme != "https" && scheme != "http")
        throw UsageError("--hub: use https:// (ou http:// no modo de compatibilidade)");
    const std::size_t path_start = o.url.find('/', scheme_end + 3);
    const std::string origin = o.url.substr(0, path_start);
    std::string base = path_start == std::string::npos ? std::string("/hub/v1") : o.url.substr(path_start);
    while (!base.empty() && base.back() == '/') base.pop_back();

    const std::string token = read_token(o);
    // The token must never cross the network in clear text.
    if (!token.empty() && scheme != "https") throw UsageError("--token só vai por https://");
    httplib::Params fields = request_fields(*route, c);
    fields.emplace("numero_caixa", std::to_string(o.checkout));
    if (!c.salvar.empty()) prepare_output_dir(c.salvar);

    httplib::Client client(origin);
    if (!client.is_valid()) throw UsageError("--hub: URL inválida");
    if (!o.ca_file.empty()) client.set_ca_cert_path(o.ca_file.c_str());
    client.enable_server_certificate_verification(true);
    if (!token.empty()) client.set_bearer_token_auth(token.c_str());
    client.set_connection_timeout(10);
    client.set_read_timeout(3600);  // the hub answers once the device has; some commands take half an hour
    client.set_write_timeout(60);

    WaitTicker ticker(::isatty(STDERR_FILENO) == 1);
    httplib::Result result = client.Post(base + "/" + route->method, fields);
    ticker.stop();
    if (!result) {
        std::cerr << "ziduve: não foi possível falar com o hub (" << httplib::to_string(result.error()) << ")\n";
        return EXIT_ERRO_LIB;
    }
    nlohmann::json body = nlohmann::json::parse(result->body, nullptr, false);
    if (result->status != 200 || !body.is_object() || !body.contains("retorno") || !body["retorno"].is_string()) {
        std::string why = body.is_object() && body.contains("erro") && body["erro"].is_string()
                              ? body["erro"].get<std::string>()
                              : std::string("resposta inesperada");
        std::cerr << "ziduve: o hub respondeu " << result->status << ": " << why << "\n";
        return EXIT_ERRO_LIB;
    }
    const std::string reply = body["retorno"].get<std::string>();
    return show_reply(c.name, reply, c.campos, !c.salvar.empty(), [&] { return save_document(*route, c, reply); });
}

}  // namespace ziduve::cli
