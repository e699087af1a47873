#include "hub_client.h"

#include <sys/random.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <ctime>
#include <iostream>
#include <vector>

#include "cli.h"
#include "commands.h"

namespace ziduve::cli {

namespace {

constexpr const char *ENV_TOKEN = "ZIDUVE_HUB_TOKEN";

// The route of a command is its row in the tools' command table: the hub
// method, the fields each option fills, the document --salvar writes.

const char *saved_suffix(tools::SavedDocument saved) {
    switch (saved) {
    case tools::SavedDocument::Cancelamento: return "-cancelamento";
    case tools::SavedDocument::Teste: return "-teste";
    default: return "";
    }
}

// The activation code stays with the hub; these options carry it locally.
bool is_activation_code(const tools::CommandRow &row, const std::string &option) {
    for (const tools::CommandArgument &a : row.args())
        if (a.use == tools::ArgumentUse::ActivationCode && option == a.option) return true;
    return false;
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

// With opcao 2 the activation code option carries the emergency code,
// which the hub needs; otherwise the hub's own code is used.
bool sends_emergency_code(const HubCommand &c) { return value_of(c, "--opcao") == std::optional<std::string>("2"); }

// The fields of the request, and the checks the local path makes.
httplib::Params request_fields(const tools::CommandRow &row, const HubCommand &c) {
    httplib::Params fields;
    std::optional<std::string> fresh;
    for (const tools::CommandArgument &a : row.args()) {
        const std::optional<std::string> &raw = value_of(c, a.option);
        switch (a.use) {
        case tools::ArgumentUse::ActivationCode: continue;  // below, once the other fields are read
        case tools::ArgumentUse::Confirmation:
            // The hub sends one new code as both; a typo must not become the code.
            if (read_secret(a.option, raw, a.env) != fresh) throw UsageError("--novoCodigo e --confNovoCodigo diferem");
            continue;
        case tools::ArgumentUse::Plain: break;
        }
        if (a.kind == tools::FieldKind::Secret) {
            fresh = read_secret(a.option, raw, a.env);
            fields.emplace(a.hub_field, *fresh);
            continue;
        }
        if (!raw) throw UsageError(std::string("falta a opção obrigatória ") + a.option);
        fields.emplace(a.hub_field, a.kind == tools::FieldKind::Integer
                                        ? *raw
                                        : read_text_argument(a.option, *raw, a.kind == tools::FieldKind::Field));
    }
    for (const tools::CommandArgument &a : row.args())
        if (a.use == tools::ArgumentUse::ActivationCode && a.hub_field != nullptr && sends_emergency_code(c))
            fields.emplace(a.hub_field, read_secret(std::string(a.option) + " (código de emergência)",
                                                    value_of(c, a.option), a.env));
    return fields;
}

int save_document(const tools::CommandRow &row, const HubCommand &c, const std::string &reply) {
    if (row.document_field == nullptr) return EXIT_SUCESSO;
    std::optional<std::string> b64 = reply_field(c.name, reply, row.document_field);
    std::optional<std::string> content = b64 ? decode_base64(*b64) : std::nullopt;
    if (!content || content->empty()) {
        std::cerr << "ziduve: " << row.document_field << " ausente ou inválido na resposta; nada foi salvo\n";
        return EXIT_ERRO_ARQUIVO;
    }
    std::string name;
    if (row.saved == tools::SavedDocument::Logs) {
        name = log_file_name(std::time(nullptr));
    } else {
        std::optional<std::string> file = cfe_file_name(reply_field(c.name, reply, "chaveConsulta").value_or(""),
                                                        saved_suffix(row.saved));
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

// The hub's address and the connection to it, checked as the command line gave them.
struct HubConnection {
    std::string origin;  // scheme://host:port
    std::string base;    // "/hub/v1"
    std::string token;
};

HubConnection connection_for(const HubOptions &o) {
    if (o.checkout < 0 || o.checkout > 999) throw UsageError("--hub precisa de --caixa N (0 a 999)");
    // URL: scheme://host:port with an optional base path (default /hub/v1).
    const std::size_t scheme_end = o.url.find("://");
    if (scheme_end == std::string::npos) throw UsageError("--hub: URL https://máquina:porta esperada");
    const std::string scheme = o.url.substr(0, scheme_end);
    if (scheme != "https" && scheme != "http")
        throw UsageError("--hub: use https:// (ou http:// no modo de compatibilidade)");
    const std::size_t path_start = o.url.find('/', scheme_end + 3);
    HubConnection h;
    h.origin = o.url.substr(0, path_start);
    h.base = path_start == std::string::npos ? std::string("/hub/v1") : o.url.substr(path_start);
    while (!h.base.empty() && h.base.back() == '/') h.base.pop_back();
    h.token = read_token(o);
    // The token must never cross the network in clear text.
    if (!h.token.empty() && scheme != "https") throw UsageError("--token só vai por https://");
    return h;
}

// A fresh key for one fiscal call: 128 random bits in hexadecimal.
std::string new_idempotency_key() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("getrandom");
        got += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string key;
    for (unsigned char b : bytes) {
        key += digits[b >> 4];
        key += digits[b & 15];
    }
    return key;
}

// The hub's answer to one POST: its JSON body, or nullopt after a message
// on standard error (no answer at all, or an error status).
std::optional<nlohmann::json> post(const HubOptions &o, const HubConnection &h, const std::string &method,
                                   const httplib::Params &fields, bool idempotent) {
    httplib::Client client(h.origin);
    if (!client.is_valid()) throw UsageError("--hub: URL inválida");
    if (!o.ca_file.empty()) client.set_ca_cert_path(o.ca_file.c_str());
    client.enable_server_certificate_verification(true);
    if (!h.token.empty()) client.set_bearer_token_auth(h.token.c_str());
    client.set_connection_timeout(10);
    client.set_read_timeout(3600);  // the hub answers once the device has; some commands take half an hour
    client.set_write_timeout(60);

    // A sale or a cancellation carries a key of its own, so that the hub
    // does it once however often it arrives: it is sent again, once, with
    // the same key when the connection is lost before the answer.
    httplib::Headers headers;
    if (idempotent) headers.emplace("Idempotency-Key", new_idempotency_key());
    auto send = [&] {
        WaitTicker ticker(::isatty(STDERR_FILENO) == 1, "o hub");
        return client.Post(h.base + "/" + method, headers, fields);
    };
    httplib::Result result = send();
    if (!result && idempotent) {
        std::cerr << "ziduve: conexão com o hub perdida (" << httplib::to_string(result.error())
                  << "); enviando de novo com a mesma chave de idempotência\n";
        result = send();
    }
    if (!result) {
        std::cerr << "ziduve: não foi possível falar com o hub (" << httplib::to_string(result.error()) << ")\n";
        return std::nullopt;
    }
    nlohmann::json body = nlohmann::json::parse(result->body, nullptr, false);
    if (result->status != 200 || !body.is_object()) {
        std::string why = body.is_object() && body.contains("erro") && body["erro"].is_string()
                              ? body["erro"].get<std::string>()
                              : std::string("resposta inesperada");
        std::cerr << "ziduve: o hub respondeu " << result->status << ": " << why << "\n";
        return std::nullopt;
    }
    return body;
}

const tools::CommandRow *route_for_method(const std::string &method) {
    for (const tools::CommandRow &r : tools::COMMANDS)
        if (method == r.hub_method) return &r;
    return nullptr;
}

// ultimaresposta: this checkout's last call, from the hub's journal.
int show_last_reply(const HubOptions &o, const HubConnection &h, const HubCommand &c) {
    httplib::Params fields{{"numero_caixa", std::to_string(o.checkout)}};
    std::optional<nlohmann::json> body = post(o, h, "ultimaresposta", fields, false);
    if (!body) return EXIT_ERRO_LIB;
    const std::string method = body->value("metodo", std::string());
    const tools::CommandRow *route = route_for_method(method);
    const std::string command = route ? route->name : method;
    const int session = (*body)["numero_sessao"].is_number_integer() ? (*body)["numero_sessao"].get<int>() : -1;
    const std::string state = body->value("estado", std::string());
    if (!(*body)["retorno"].is_string()) {
        if (state == "interrompida")
            std::cerr << "ziduve: a última chamada deste caixa (" << command << ", sessão " << session
                      << ") foi interrompida: o hub parou antes da resposta do SAT; consulte a sessão com "
                         "ConsultarNumeroSessao --numeroSessao "
                      << session << "\n";
        else std::cerr << "ziduve: o hub não tem chamada anterior deste caixa\n";
        if (c.output == Output::Json) write_output(body->dump());
        return EXIT_ERRO_LIB;
    }
    std::cerr << "ziduve: última chamada: " << command << ", sessão " << session << ", " << state << "\n";
    const std::string reply = (*body)["retorno"].get<std::string>();
    return show_reply(command, reply, c.output, false, [] { return EXIT_SUCESSO; });
}

}  // namespace

int run_through_hub(const HubOptions &o, const HubCommand &c) {
    if (c.name == LAST_REPLY_COMMAND) return show_last_reply(o, connection_for(o), c);
    if (!c.sat) throw UsageError(c.name + " não passa pelo hub: é da biblioteca local");
    if (c.sessao_given) throw UsageError("--sessao não vale com --hub: o hub escolhe os números de sessão");
    if (c.porta_given) throw UsageError("--porta não vale com --hub: a porta é a do hub");
    const tools::CommandRow *route = tools::find_command(c.name);
    if (route == nullptr) throw UsageError(c.name + " não passa pelo hub");
    for (const auto &[option, raw] : c.values)
        if (raw && is_activation_code(*route, option) &&
            !(route->argument(option)->hub_field != nullptr && sends_emergency_code(c)))
            throw UsageError(option + " não vale com --hub: o código de ativação fica no hub");

    const HubConnection hub = connection_for(o);
    httplib::Params fields = request_fields(*route, c);
    fields.emplace("numero_caixa", std::to_string(o.checkout));
    if (!c.salvar.empty()) prepare_output_dir(c.salvar);

    std::optional<nlohmann::json> body = post(o, hub, route->hub_method, fields, route->issues_receipt);
    if (!body) return EXIT_ERRO_LIB;
    if (!(*body)["retorno"].is_string()) {
        std::cerr << "ziduve: o hub respondeu 200: resposta inesperada\n";
        return EXIT_ERRO_LIB;
    }
    const std::string reply = (*body)["retorno"].get<std::string>();
    if (c.reply_sink) {
        c.reply_sink(reply);
        return EXIT_SUCESSO;
    }
    return show_reply(c.name, reply, c.output, !c.salvar.empty(), [&] { return save_document(*route, c, reply); });
}

}  // namespace ziduve::cli
