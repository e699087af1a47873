/*
 * Runs a command through the hub instead of the local library. The command's row in the table
 * decides the hub method, the form fields and the document to save; the options are checked
 * against it and sent in one POST, and the "retorno" of the JSON answer is shown like a local
 * reply. Mistakes in the options are thrown as UsageError and are found before the request goes
 * out; trouble with the hub or its certificate is thrown as HubFailure. run_through_hub turns the
 * latter into a message and an exit code and lets the former go on to its caller.
 */
#include "hub_client.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <variant>

#include "cli.h"
#include "commands.h"
#include "console.h"
#include "hub_transport.h"

namespace ziduve::cli {

namespace {

constexpr const char *ENV_TOKEN = "ZIDUVE_HUB_TOKEN";

// The route of a command is its row in the tools' command table: the hub
// method, the fields each option fills, the document --salvar writes.

const char *saved_suffix(tools::SavedDocument saved) {
    // The suffix keeps a cancellation or a test apart from a sale under the same key. The default
    // covers the sale, which has none, and the logs, whose name is not built from a key.
    switch (saved) {
    case tools::SavedDocument::Cancelamento: return "-cancelamento";
    case tools::SavedDocument::Teste: return "-teste";
    default: return "";
    }
}

// The activation code stays with the hub; these options carry it locally.
bool is_activation_code(const tools::CommandRow &row, const std::string &option) {
    // An option counts only if this command's row gives it that use, so the same option name may
    // mean something else in another command.
    for (const tools::CommandArgument &a : row.args())
        if (a.use == tools::ArgumentUse::ActivationCode && option == a.option) return true;
    return false;
}

// An option that was not given and one missing from the map look the same to the caller. The
// static empty value is there so that a reference can be returned in both cases; the other
// reference is valid as long as c is.
const std::optional<std::string> &value_of(const HubCommand &c, const std::string &option) {
    static const std::optional<std::string> none;
    auto it = c.values.find(option);
    return it == c.values.end() ? none : it->second;
}

// The token and where it came from ("do arquivo F"), for the messages.
std::pair<std::string, std::string> read_token(const HubOptions &o) {
    // Only the @ARQUIVO form is taken. A bare "@" has size 1 and is refused together with a
    // literal token.
    if (!o.token.empty()) {
        // A token on the command line would show in the process list.
        if (o.token.size() < 2 || o.token[0] != '@')
            throw UsageError(std::string("--token: use @ARQUIVO (ou a variável ") + ENV_TOKEN +
                             "); o valor na linha de comando aparece na lista de processos");
        return {read_text_argument("--token", o.token, true), "do arquivo " + o.token.substr(1)};
    }
    // An unset variable gives an empty token and no error here: a hub without tokens may not need
    // one, and refusal_problem explains a 401 that comes of it.
    const char *env = std::getenv(ENV_TOKEN);
    return {env ? std::string(env) : std::string(), std::string("da variável ") + ENV_TOKEN};
}

// With opcao 2 the activation code option carries the emergency code,
// which the hub needs; otherwise the hub's own code is used.
bool sends_emergency_code(const HubCommand &c) { return value_of(c, "--opcao") == std::optional<std::string>("2"); }

// The fields of the request, and the checks the local path makes.
hub::Fields request_fields(const tools::CommandRow &row, const HubCommand &c) {
    hub::Fields fields;
    // The last secret read in this loop, kept for the Confirmation that follows. The table must
    // therefore list the new code before its confirmation; with nothing read yet, any confirmation
    // would differ from the empty optional and be refused.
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
        // A secret is not refused here for lack of a value: read_secret gets the empty option and
        // the variable's name and obtains it. Only plain fields go on to the check for a missing
        // option.
        if (a.kind == tools::FieldKind::Secret) {
            fresh = read_secret(a.option, raw, a.env);
            fields.emplace(a.hub_field, *fresh);
            continue;
        }
        if (!raw) throw UsageError(std::string("falta a opção obrigatória ") + a.option);
        // An integer goes as typed; other kinds pass through read_text_argument, which is told
        // whether the field is of kind Field.
        fields.emplace(a.hub_field, a.kind == tools::FieldKind::Integer
                                        ? *raw
                                        : read_text_argument(a.option, *raw, a.kind == tools::FieldKind::Field));
    }
    // A second pass, so that the emergency code is asked for last. It is sent only if the row has
    // a hub field for it and --opcao is 2; in all other cases the request carries no activation
    // code.
    for (const tools::CommandArgument &a : row.args())
        if (a.use == tools::ArgumentUse::ActivationCode && a.hub_field != nullptr && sends_emergency_code(c))
            fields.emplace(a.hub_field, read_secret(std::string(a.option) + " (código de emergência)",
                                                    value_of(c, a.option), a.env));
    return fields;
}

int save_reply_documents(const tools::CommandRow &row, const HubCommand &c, const std::string &reply) {
    // A command without a document has nothing to save, and that counts as success.
    if (row.document_field == nullptr) return EXIT_SUCESSO;
    // A missing field, bad base64 and an empty document all end in the same message, since each
    // leaves nothing to write.
    std::optional<std::string> b64 = reply_field(c.name, reply, row.document_field);
    std::optional<std::string> content = b64 ? decode_base64(*b64) : std::nullopt;
    if (!content || content->empty()) {
        std::cerr << "ziduve: " << row.document_field << " ausente ou inválido na resposta; nada foi salvo\n";
        return EXIT_ERRO_ARQUIVO;
    }
    std::string name;
    // Logs carry no key, so their name comes from this machine's clock; the other documents are
    // named by the key in the reply.
    if (row.saved == tools::SavedDocument::Logs) {
        name = log_file_name(std::time(nullptr));
    } else {
        // A missing key becomes an empty one, which cfe_file_name refuses, so a missing key and an
        // invalid one share one branch.
        std::optional<std::string> file = cfe_file_name(reply_field(c.name, reply, "chaveConsulta").value_or(""),
                                                        saved_suffix(row.saved));
        if (!file) {
            std::cerr << "ziduve: chave de consulta ausente ou inválida na resposta; nada foi salvo\n";
            return EXIT_ERRO_ARQUIVO;
        }
        name = *file;
    }
    // The hub has already carried out the call at this point, so a failed write becomes an exit
    // code of its own instead of an exception that would look like a failed call.
    try {
        std::filesystem::path path = ziduve::cli::save_document(c.salvar, name, *content);
        std::cerr << "ziduve: salvo em " << path.string() << "\n";
    } catch (const std::exception &e) {
        std::cerr << "ziduve: " << e.what() << "\n";
        return EXIT_ERRO_ARQUIVO;
    }
    return EXIT_SUCESSO;
}

// A failure to reach the hub, or its refusal: the hub's address, what went
// wrong and what to do, as the user reads it.
class HubFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using HubConnection = hub::Connection;
using hub::CONNECT_SECONDS;

// The file of --hub-ca, checked before any connection: a missing or
// unreadable file is said as such, not as a failed handshake.
void check_ca_file(const std::string &path) {
    const hub::FileRead file = hub::read_ca_file(path);
    // Each way of failing gets its own advice; only a file that was read goes on to the test of
    // its content.
    switch (file.status) {
    case hub::FileRead::Status::Missing:
        throw HubFailure("--hub-ca: o arquivo " + path +
                         " não existe; copie para este caixa o certificado do hub (o arquivo de "
                         "tls.certificado do hub.json) e indique o caminho dele");
    case hub::FileRead::Status::Unopenable:
        throw HubFailure("--hub-ca: não foi possível abrir " + path + " (" + file.reason +
                         "); confira as permissões: o arquivo precisa poder ser lido por quem executa o ziduve");
    case hub::FileRead::Status::Unreadable:
        throw HubFailure("--hub-ca: não foi possível ler " + path + " (" + file.reason +
                         "); indique o arquivo do certificado do hub");
    case hub::FileRead::Status::Read: break;
    }
    // Looks only for the PEM header, which catches a key or a DER file given by mistake. A file
    // with the header but a damaged certificate passes here and is reported later, as
    // CaFileUnloadable.
    if (file.text.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        throw HubFailure("--hub-ca: " + path +
                         " não contém um certificado PEM (-----BEGIN CERTIFICATE-----); indique o certificado "
                         "do hub (hub.crt), não a sua chave");
}

HubConnection connection_for(const HubOptions &o) {
    // Checked before the URL: a checkout number outside 0 to 999 is refused whatever the address.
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
    // Without a path the default applies; a path that is given replaces it and loses its final
    // slashes, so /x/ becomes /x and a lone / becomes empty.
    h.base = path_start == std::string::npos ? std::string("/hub/v1") : o.url.substr(path_start);
    while (!h.base.empty() && h.base.back() == '/') h.base.pop_back();
    h.tls = scheme == "https";
    const std::string authority = h.origin.substr(scheme_end + 3);
    const std::size_t bracket = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    // A colon separates the port only if it comes after the closing bracket of an IPv6 address. In
    // [::1]:8443 the last colon is at 5 and the bracket at 4, so the port is 8443; in [::1] the
    // last colon is at 2, inside the brackets, and the port is the scheme's default.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        h.host = authority.substr(0, colon);
        h.port = authority.substr(colon + 1);
    } else {
        h.host = authority;
        h.port = h.tls ? "443" : "80";
    }
    // The brackets belong to the URL, not to the address: [::1] becomes ::1. The size test keeps
    // front and back from being asked of an empty host.
    if (h.host.size() >= 2 && h.host.front() == '[' && h.host.back() == ']')
        h.host = h.host.substr(1, h.host.size() - 2);
    if (h.host.empty()) throw UsageError("--hub: URL https://máquina:porta esperada");
    // Read only after the URL has proved well formed. token_source is kept beside the token so
    // that a refusal can say which file or variable it came from.
    std::tie(h.token, h.token_source) = read_token(o);
    h.checkout = o.checkout;
    // The token must never cross the network in clear text.
    if (!h.token.empty() && !h.tls) throw UsageError("--token só vai por https://");
    if (!o.ca_file.empty()) check_ca_file(o.ca_file);
    h.ca_file = o.ca_file;
    return h;
}

// Written without a capital because callers put it in the middle of a sentence as well as at its
// start.
std::string where(const HubConnection &h) { return "o hub em " + h.origin; }

// Why the client got no HTTP answer, in words the user can act on.
std::string unreachable_problem(const HubConnection &h, const hub::Failure &f) {
    // Every cause with its own advice returns from inside the switch. Dropped leaves it and gets
    // the general text at the end, which also serves a value that no case names.
    switch (f.cause) {
    case hub::Cause::OpenedOnRetry:
        return "a conexão com " + where(h) + " falhou e, tentada de novo, abriu: execute o comando outra vez";
    case hub::Cause::Unresolved:
        return "a máquina " + h.host + " de --hub não foi encontrada (" + f.detail +
               "); use o endereço IP do hub ou um nome que este caixa conheça";
    case hub::Cause::Refused:
        return where(h) +
               " recusou a conexão: nenhum programa escuta nessa porta. Confira se o ziduve-hub está em "
               "execução (systemctl status ziduve-hub) e se --hub tem o endereço e a porta de \"escuta\" do "
               "hub.json";
    case hub::Cause::TimedOut:
        return where(h) + " não respondeu em " + std::to_string(CONNECT_SECONDS) +
               " s: confira o endereço de --hub e se a rede e o firewall da máquina do hub deixam passar a porta " +
               h.port;
    case hub::Cause::ConnectFailed:
        return "não foi possível conectar a " + where(h) + " (" + f.detail +
               "): confira o endereço de --hub e a rede deste caixa";
    case hub::Cause::CertificateName:
        return "o certificado do hub em " + h.origin + " não vale para " + h.host + ": vale para " + f.detail +
               ". Use em --hub um desses endereços, ou gere o certificado do hub com "
               "subjectAltName=IP:" +
               h.host + " (veja \"Setting up TLS\" no README do hub, tools/hub/README.md)";
    case hub::Cause::CertificateExpired:
        return "o certificado do hub em " + h.origin + " venceu em " + f.detail + ": gere outro no hub e reinicie-o";
    case hub::Cause::CertificateNotYetValid:
        return "o certificado do hub em " + h.origin +
               " ainda não vale: confira o relógio deste caixa e o da máquina do hub";
    // The advice depends on --hub-ca: without it the user is told to give one, with it that the
    // file given belongs neither to this hub nor to its authority.
    case hub::Cause::CertificateUntrusted:
        return "o certificado do hub em " + h.origin + " não é de uma autoridade em que este caixa confia (" +
               f.detail + "): " +
               (h.ca_file.empty()
                    ? std::string("use --hub-ca ARQUIVO com o certificado do hub (hub.crt) ou o "
                                  "da sua autoridade")
                    : "o arquivo " + h.ca_file + " de --hub-ca não é o certificado deste hub nem o da sua autoridade");
    case hub::Cause::SystemAuthorities:
        return "não foi possível carregar os certificados de autoridade do sistema: "
               "use --hub-ca ARQUIVO com o certificado do hub";
    case hub::Cause::CaFileUnloadable: return "--hub-ca: " + h.ca_file + " não pôde ser carregado como certificado PEM";
    case hub::Cause::TlsFailed:
        return "a negociação TLS com " + where(h) +
               " falhou: a porta não fala TLS (se é a do modo de compatibilidade, use http://) ou o hub recusou a "
               "conexão; o log do hub diz o motivo (journalctl -u ziduve-hub)";
    case hub::Cause::Dropped: break;
    }
    return "a conexão com " + where(h) +
           " caiu antes da resposta: confira se o ziduve-hub está em execução, e que --hub usa https:// para a "
           "porta de TLS e http:// só para a do modo de compatibilidade; o log do hub diz o motivo "
           "(journalctl -u ziduve-hub)";
}

// The hub's refusal, with what to do about it.
std::string refusal_problem(const HubConnection &h, int status, const std::string &why) {
    // A 401 has two meanings: with no token sent, the hub asks for one; with a token sent, it does
    // not know it. The empty token must be tested first, since the next test takes every 401.
    if (status == 401 && h.token.empty())
        return where(h) + " pede o token deste caixa: use --token @ARQUIVO com o arquivo do token (o que " +
               "ziduve-hub --novo-token --saida ARQUIVO grava) ou a variável " + ENV_TOKEN;
    if (status == 401)
        return where(h) + " recusou o token " + h.token_source +
               ": ele não está em \"tokens\" do hub.json. Use --token @ARQUIVO com o token do caixa " +
               std::to_string(h.checkout) +
               " (ziduve-hub --novo-token --saida ARQUIVO grava um novo e mostra a linha do hub.json)";
    // Here the token is not the subject, so the hub's own reason is passed on.
    if (status == 403) return where(h) + " recusou o comando: " + why;
    return where(h) + " respondeu " + std::to_string(status) + ": " + why;
}

// A fresh key for one fiscal call: 128 random bits in hexadecimal.
std::string new_idempotency_key() {
    unsigned char bytes[16];
    hub::random_bytes(bytes, sizeof bytes);
    static const char digits[] = "0123456789abcdef";
    std::string key;
    // The high half of each byte goes first, so 0xa7 gives "a7"; 16 bytes make 32 digits.
    for (unsigned char b : bytes) {
        key += digits[b >> 4];
        key += digits[b & 15];
    }
    return key;
}

// The hub's answer to one POST: its JSON body; HubFailure when there is
// no answer at all or an error status.
nlohmann::json post(const HubConnection &h, const std::string &method, const hub::Fields &fields, bool idempotent) {
    // A sale or a cancellation carries a key of its own, so that the hub
    // does it once however often it arrives: it is sent again, once, with
    // the same key when the connection is lost before the answer.
    const std::string key = idempotent ? new_idempotency_key() : std::string();
    // Both sends go through this lambda and so share the method, the fields and above all the key.
    // The ticker lives for one send only and ends before anything else is written to the error
    // output.
    auto send = [&] {
        WaitTicker ticker(error_output_is_terminal(), "o hub");
        return hub::post_form(h, method, fields, key);
    };
    std::variant<hub::Answer, hub::Failure> result = send();
    // Three conditions for a second send: a failure, a call that carries a key, and a failure that
    // the transport marks as worth it. A call without a key is sent once, because the hub could
    // not recognise a repeat.
    if (const auto *failure = std::get_if<hub::Failure>(&result);
        failure != nullptr && idempotent && failure->worth_resending) {
        std::cerr << "ziduve: a conexão com " << where(h)
                  << " caiu antes da resposta; enviando de novo com a mesma chave de idempotência\n";
        result = send();
    }
    // Whatever the second send gave is final. Past this test the result holds an Answer, which the
    // std::get below needs.
    if (const auto *failure = std::get_if<hub::Failure>(&result)) throw HubFailure(unreachable_problem(h, *failure));
    const hub::Answer &answer = std::get<hub::Answer>(result);
    // With exceptions turned off, a body that is not JSON gives a discarded value, for which
    // is_object() is false; it then takes the same path as an error status.
    nlohmann::json body = nlohmann::json::parse(answer.body, nullptr, false);
    // A 200 whose body is not an object is a failure too, so callers can count on getting an
    // object. The reason is the hub's "erro" when it is text, otherwise a general phrase.
    if (answer.status != 200 || !body.is_object()) {
        std::string why = body.is_object() && body.contains("erro") && body["erro"].is_string()
                              ? body["erro"].get<std::string>()
                              : std::string("resposta inesperada");
        throw HubFailure(refusal_problem(h, answer.status, why));
    }
    return body;
}

// The table read the other way round, from hub method to command; nullptr when no row has that
// method.
const tools::CommandRow *route_for_method(const std::string &method) {
    for (const tools::CommandRow &r : tools::COMMANDS)
        if (method == r.hub_method) return &r;
    return nullptr;
}

// ultimaresposta: this checkout's last call, from the hub's journal.
int show_last_reply(const HubOptions &o, const HubConnection &h, const HubCommand &c) {
    hub::Fields fields{{"numero_caixa", std::to_string(o.checkout)}};
    // Sent without a key: it asks for a reply already recorded, so there is no sale or
    // cancellation to protect from being done twice.
    const nlohmann::json body = post(h, LAST_REPLY_COMMAND, fields, false);
    const std::string method = body.value("metodo", std::string());
    const tools::CommandRow *route = route_for_method(method);
    // The user knows the command's name, not the hub's method; a method with no row in the table
    // is shown as the hub wrote it.
    const std::string command = route ? route->name : method;
    const int session = body["numero_sessao"].is_number_integer() ? body["numero_sessao"].get<int>() : -1;
    const std::string state = body.value("estado", std::string());
    // No text in "retorno" means there is no reply to show: either the call was interrupted, and
    // the session number lets the user ask the SAT about it, or this checkout has no earlier call.
    // Both end with EXIT_ERRO_LIB, and JSON output gets the hub's body as it came.
    if (!body["retorno"].is_string()) {
        if (state == "interrompida")
            std::cerr << "ziduve: a última chamada deste caixa (" << command << ", sessão " << session
                      << ") foi interrompida: o hub parou antes da resposta do SAT; consulte a sessão com "
                         "ConsultarNumeroSessao --numeroSessao "
                      << session << "\n";
        else std::cerr << "ziduve: o hub não tem chamada anterior deste caixa\n";
        if (c.output == Output::Json) write_output(body.dump());
        return EXIT_ERRO_LIB;
    }
    std::cerr << "ziduve: última chamada: " << command << ", sessão " << session << ", " << state << "\n";
    const std::string reply = body["retorno"].get<std::string>();
    // Shown under the name of the original command, so that its reply is read with that command's
    // fields. Nothing is saved, hence false and a callback that just reports success.
    return show_reply(command, reply, c.output, false, [] { return EXIT_SUCESSO; });
}

int through_hub(const HubOptions &o, const HubCommand &c) {
    // Handled before the checks below because it has a request and an output of its own and needs
    // no row in the command table.
    if (c.name == LAST_REPLY_COMMAND) return show_last_reply(o, connection_for(o), c);
    if (!c.sat) throw UsageError(c.name + " não passa pelo hub: é da biblioteca local");
    if (c.sessao_given) throw UsageError("--sessao não vale com --hub: o hub escolhe os números de sessão");
    if (c.porta_given) throw UsageError("--porta não vale com --hub: a porta é a do hub");
    const tools::CommandRow *route = tools::find_command(c.name);
    if (route == nullptr) throw UsageError(c.name + " não passa pelo hub");
    // Giving the activation code is an error and not silently ignored, except with --opcao 2,
    // where the same option carries the emergency code and the row has a field for it.
    // argument(option) is dereferenced only after is_activation_code has found the option in the
    // row.
    for (const auto &[option, raw] : c.values)
        if (raw && is_activation_code(*route, option) &&
            !(route->argument(option)->hub_field != nullptr && sends_emergency_code(c)))
            throw UsageError(option + " não vale com --hub: o código de ativação fica no hub");

    const HubConnection hub = connection_for(o);
    // Comes after connection_for, so a bad address or token is reported before any secret is asked
    // for.
    hub::Fields fields = request_fields(*route, c);
    fields.emplace("numero_caixa", std::to_string(o.checkout));
    // Before the POST on purpose: after it, a folder that cannot be written would leave a call
    // carried out and its document unsaved.
    if (!c.salvar.empty()) prepare_output_dir(c.salvar);

    // Commands that issue a receipt are the ones sent with an idempotency key and so the ones that
    // may be sent twice.
    const nlohmann::json body = post(hub, route->hub_method, fields, route->issues_receipt);
    if (!body["retorno"].is_string()) throw HubFailure(where(hub) + " respondeu 200 sem \"retorno\"");
    const std::string reply = body["retorno"].get<std::string>();
    // A caller that gives a sink takes the raw reply and handles it itself: nothing is printed or
    // saved here, and the result is success whatever the reply says.
    if (c.reply_sink) {
        c.reply_sink(reply);
        return EXIT_SUCESSO;
    }
    return show_reply(c.name, reply, c.output, !c.salvar.empty(),
                      [&] { return save_reply_documents(*route, c, reply); });
}

}  // namespace

// A HubFailure ends here, as a message, JSON if asked for, and EXIT_ERRO_LIB. A UsageError is
// thrown on after its JSON, so the caller still reports it; other exceptions pass through
// untouched.
int run_through_hub(const HubOptions &o, const HubCommand &c) {
    try {
        return through_hub(o, c);
    } catch (const HubFailure &e) {
        std::cerr << "ziduve: " << e.what() << "\n";
        if (c.output == Output::Json) write_output(error_json(c.name, e.what()));
        return EXIT_ERRO_LIB;
    } catch (const UsageError &e) {
        // Scripts that ask for JSON get the refusal as JSON too; the usage
        // line goes to the error output as for any command.
        if (c.output == Output::Json) write_output(error_json(c.name, e.what()));
        throw;
    }
}

}  // namespace ziduve::cli
