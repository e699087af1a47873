#include "server.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdio>

#include "idempotency.h"

namespace ziduve::hub {

using nlohmann::json;

namespace {

enum class Mode { Tls, Compat };

// The address in its canonical text, IPv4-mapped IPv6 as plain IPv4.
std::string canonical_address(std::string address) {
    if (address.rfind("::ffff:", 0) == 0 && address.find('.') != std::string::npos) address = address.substr(7);
    unsigned char buffer[16];
    char text[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET, address.c_str(), buffer) == 1) return inet_ntop(AF_INET, buffer, text, sizeof text);
    if (inet_pton(AF_INET6, address.c_str(), buffer) == 1) return inet_ntop(AF_INET6, buffer, text, sizeof text);
    return address;
}

// Reply texts go out as JSON strings; a text that is not UTF-8 is taken
// as Latin-1, so that no byte is dropped or replaced.
json json_text(const std::string &text) {
    json value = text;
    try {
        (void)value.dump();
        return value;
    } catch (const json::type_error &) {
        std::string utf8;
        for (const unsigned char c : text) {
            if (c < 0x80) utf8 += static_cast<char>(c);
            else {
                utf8 += static_cast<char>(0xC0 | (c >> 6));
                utf8 += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return utf8;
    }
}

void send_json(httplib::Response &res, int status, const json &body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=utf-8");
}

void send_error(httplib::Response &res, int status, const std::string &text) {
    send_json(res, status, json{{"erro", text}});
}

std::string generic_error(int status) {
    switch (status) {
    case 400: return "requisição inválida";
    case 401: return "autenticação necessária";
    case 403: return "acesso negado";
    case 404: return "método desconhecido";
    case 405: return "use POST";
    case 408: return "tempo de leitura da requisição esgotado";
    case 413: return "requisição grande demais";
    case 414: return "endereço grande demais";
    case 503: return "hub indisponível";
    default: return status >= 500 ? "erro interno do hub" : "requisição recusada";
    }
}

// A refused request: one log line, without arguments or credentials.
void log_refusal(const httplib::Request &req, int status, const std::string &method) {
    std::fprintf(stderr, "%s recusada status=%d metodo=%s origem=%s\n", utc_now().c_str(), status,
                 method.empty() ? "-" : method.c_str(), canonical_address(req.remote_addr).c_str());
}

}  // namespace

struct HubServer::Listener {
    Mode mode;
    Address address;
    std::unique_ptr<httplib::Server> http;
    std::thread thread;
    int bound_port = 0;
};

namespace {

struct Context {
    const Settings &settings;
    DeviceLine &device;
    Journal &journal;
    const ActivationCode &code;
    std::map<std::string, int> compat_clients;  // canonical address -> checkout
    std::shared_ptr<IdempotentCalls> idempotent = std::make_shared<IdempotentCalls>(journal);
};

// The checkout the credentials are bound to, or the refusal sent.
std::optional<int> authenticate(const Context &ctx, Mode mode, const httplib::Request &req, httplib::Response &res) {
    if (mode == Mode::Compat) {
        auto it = ctx.compat_clients.find(canonical_address(req.remote_addr));
        if (it == ctx.compat_clients.end()) {
            send_error(res, 403, "endereço não autorizado no modo sem TLS");
            return std::nullopt;
        }
        return it->second;
    }
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    if (header.size() <= scheme.size() || strncasecmp(header.c_str(), scheme.data(), scheme.size()) != 0) {
        res.set_header("WWW-Authenticate", "Bearer realm=\"ziduve-hub\"");
        send_error(res, 401, "token ausente: envie Authorization: Bearer <token>");
        return std::nullopt;
    }
    const TokenHash presented = hash_token(header.substr(scheme.size()));
    std::optional<int> checkout;
    // Every hash is compared, in constant time, whichever matches.
    for (const auto &[number, hash] : ctx.settings.tls->tokens)
        if (CRYPTO_memcmp(presented.data(), hash.data(), hash.size()) == 0) checkout = number;
    if (!checkout) {
        res.set_header("WWW-Authenticate", "Bearer realm=\"ziduve-hub\", error=\"invalid_token\"");
        send_error(res, 401, "token inválido");
    }
    return checkout;
}

// The one value of a field, or the refusal sent.
std::optional<std::string> one_value(const httplib::Params &params, const std::string &name, httplib::Response &res) {
    const auto count = params.count(name);
    if (count == 0) {
        send_error(res, 400, "falta o campo " + name);
        return std::nullopt;
    }
    if (count > 1) {
        send_error(res, 400, "o campo " + name + " foi enviado mais de uma vez");
        return std::nullopt;
    }
    return params.find(name)->second;
}

void answer_last_reply(Context &ctx, int checkout, httplib::Response &res) {
    // A call of this checkout still under way is the last one: wait for it.
    if (!ctx.device.wait_idle(checkout, std::chrono::seconds(ctx.settings.queue_wait_seconds))) {
        send_error(res, 503, "a chamada anterior deste caixa ainda está em andamento");
        return;
    }
    std::optional<JournalEntry> last = ctx.journal.last_call(checkout);
    if (!last) {
        send_error(res, 404, "nenhuma chamada deste caixa no diário");
        return;
    }
    json answer{{"funcao", "ultimaresposta"}, {"numero_caixa", checkout},
                {"metodo", last->method},     {"numero_sessao", last->session},
                {"estado", last->state},      {"retorno", last->reply ? json_text(*last->reply) : json(nullptr)}};
    if (last->recovery == "recuperada") answer["recuperada"] = true;
    send_json(res, 200, answer);
}

void handle(Context &ctx, Mode mode, const httplib::Request &req, httplib::Response &res,
            const httplib::ContentReader &reader) {
    const std::string name = req.matches.size() > 1 ? req.matches[1].str() : std::string();
    // A refused request's body is read and dropped (up to the payload
    // limit), so that the connection stays in step for the next request.
    auto drain = [&] { reader([](const char *, std::size_t) { return true; }); };
    const std::optional<int> bound = authenticate(ctx, mode, req, res);
    if (!bound) {
        drain();
        return log_refusal(req, res.status, name);
    }

    const Method *method = find_method(name);
    if (method == nullptr) {
        drain();
        return send_error(res, 404, "método desconhecido: " + name.substr(0, 64));
    }

    std::string body;
    bool too_large = false;
    if (!reader([&](const char *data, std::size_t size) {
            if (body.size() + size > MAX_BODY_BYTES) {
                too_large = true;
                return false;
            }
            body.append(data, size);
            return true;
        })) {
        // Beyond the payload limit the server skips the body and sets 413.
        if (too_large || res.status == 413) return send_error(res, 413, "requisição grande demais");
        return send_error(res, 400, "corpo da requisição incompleto");
    }
    const std::string type = req.get_header_value("Content-Type");
    if (!body.empty() && type.find("application/x-www-form-urlencoded") != 0)
        return send_error(res, 400, "o corpo deve ser application/x-www-form-urlencoded");
    httplib::Params params = req.params;  // the query string's, if any
    httplib::detail::parse_query_text(body, params);

    const std::optional<std::string> checkout_text = one_value(params, "numero_caixa", res);
    if (!checkout_text) return;
    if (auto problem = check_field({"numero_caixa", FieldKind::Integer, 0, MAX_CHECKOUT}, *checkout_text))
        return send_error(res, problem->status, problem->text);
    const int checkout = std::stoi(*checkout_text);
    if (checkout != *bound) {
        send_error(res, 403,
                   mode == Mode::Tls ? "o token não é do caixa " + std::to_string(checkout)
                                     : "este endereço não está autorizado para o caixa " + std::to_string(checkout));
        return log_refusal(req, 403, name);
    }

    Call call;
    call.checkout = checkout;
    call.method = method;
    auto take = [&](const FieldRule &rule) {
        std::optional<std::string> value = one_value(params, rule.name, res);
        if (!value) return false;
        if (auto problem = check_field(rule, *value)) {
            send_error(res, problem->status, problem->text);
            return false;
        }
        call.fields.emplace(rule.name, std::move(*value));
        return true;
    };
    for (const FieldRule &rule : method->fields)
        if (!take(rule)) return;
    if (method->special == Special::ChangeCode) {
        if (!ctx.code.persistent())
            return send_error(res, 403,
                              "o hub lê o código de ativação do ambiente e não teria onde guardar o novo; "
                              "configure codigo_ativacao_arquivo para trocar o código");
        // Option 2 unlocks with the emergency code, which only then is required.
        if (std::stoi(call.fields.at("opcao")) == 2 && !take({"codigo_emergencia", FieldKind::Secret})) return;
    }

    if (method->special == Special::LastReply) return answer_last_reply(ctx, checkout, res);
    if (method->special == Special::SessionQuery) {
        // A checkout may ask only for its own sessions: another's reply is not its to see.
        const int asked = std::stoi(call.fields.at("numero_sessao"));
        std::optional<JournalEntry> owner = ctx.journal.by_session(asked);
        if (!owner || owner->checkout != checkout)
            return send_error(res, 403, "a sessão " + std::to_string(asked) + " não é deste caixa");
    }

    // ---- Idempotent calls (idempotency.cpp): a repeat gets the first call's answer.
    std::vector<std::string> given_keys;
    if (req.has_header(IDEMPOTENCY_HEADER)) given_keys.push_back(req.get_header_value(IDEMPOTENCY_HEADER));
    for (auto [it, end] = params.equal_range(IDEMPOTENCY_FIELD); it != end; ++it) given_keys.push_back(it->second);
    const KeyOrProblem key = idempotency_key(given_keys);
    if (key.problem) return send_error(res, key.problem->status, key.problem->text);
    if (!key.key.empty()) call.key = {key.key, request_fingerprint(*method, call.fields)};
    auto run_call = [&] {
        return ctx.device.run(std::move(call), std::chrono::seconds(ctx.settings.queue_wait_seconds));
    };
    using K = IdempotentOutcome::Kind;
    IdempotentOutcome outcome = key.key.empty() ? IdempotentOutcome{K::Made, run_call()}
                                                : ctx.idempotent->run_once(checkout, call.key, run_call);
    switch (outcome.kind) {
    case K::Made:
    case K::Repeated: break;
    case K::Conflict:
        return send_error(res, 409, "a chave de idempotência já foi usada por este caixa com outra requisição");
    case K::Interrupted:
        return send_error(res, 503,
                          "a chamada com esta chave não tem resposta no diário (interrompida); consulte a sessão " +
                              std::to_string(outcome.result.session) + " com consultarnumerosessao");
    case K::Failed: return send_error(res, 503, "o diário do hub não pôde ser lido; tente de novo em instantes");
    }
    CallResult &result = outcome.result;
    // ---- end of idempotent calls
    using S = CallResult::Status;
    switch (result.status) {
    case S::Done: break;
    case S::QueueFull: return send_error(res, 503, "fila do SAT cheia; tente de novo em instantes");
    case S::WaitedTooLong:
        return send_error(res, 503, "tempo de espera na fila do SAT esgotado; o comando não foi enviado");
    case S::Stopping: return send_error(res, 503, "o hub está parando; o comando não foi enviado");
    case S::JournalFailed:
        return send_error(res, 503, "o diário do hub não pôde ser gravado; o comando não foi enviado");
    case S::Internal: return send_error(res, 500, "erro interno do hub");
    }
    json answer{{"funcao", std::string(method->name)},
                {"numero_caixa", checkout},
                {"numero_sessao", result.session},
                {"retorno", json_text(result.reply)}};
    if (result.from_journal) answer["origem"] = "diario";
    if (result.recovered) answer["recuperada"] = true;
    if (outcome.kind == K::Repeated) answer["repetida"] = true;
    send_json(res, 200, answer);
}

}  // namespace

HubServer::HubServer(const Settings &settings, DeviceLine &device, Journal &journal, const ActivationCode &code) {
    auto ctx = std::make_shared<Context>(Context{settings, device, journal, code, {}});
    if (settings.compat)
        for (const auto &[address, checkout] : settings.compat->clients)
            ctx->compat_clients[canonical_address(address)] = checkout;

    auto add = [&](Mode mode, const Address &address) {
        auto l = std::make_unique<Listener>();
        l->mode = mode;
        l->address = address;
        if (mode == Mode::Tls) {
            const TlsSettings tls = *settings.tls;
            l->http = std::make_unique<httplib::SSLServer>([tls](SSL_CTX &ssl) {
                SSL_CTX_set_min_proto_version(&ssl, TLS1_2_VERSION);
                SSL_CTX_set_options(&ssl,
                                    SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
                return SSL_CTX_use_certificate_chain_file(&ssl, tls.certificate_file.c_str()) == 1 &&
                       SSL_CTX_use_PrivateKey_file(&ssl, tls.key_file.c_str(), SSL_FILETYPE_PEM) == 1 &&
                       SSL_CTX_check_private_key(&ssl) == 1;
            });
            if (!l->http->is_valid())
                throw ConfigError("tls: certificado ou chave inválidos (" + tls.certificate_file + ", " + tls.key_file +
                                  ")");
        } else {
            l->http = std::make_unique<httplib::Server>();
        }
        httplib::Server &http = *l->http;
        const std::size_t threads = settings.connections_max;
        http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
        http.set_tcp_nodelay(true);
        http.set_read_timeout(settings.connection_timeout_seconds);
        http.set_write_timeout(settings.connection_timeout_seconds);
        http.set_keep_alive_timeout(5);
        http.set_keep_alive_max_count(1000);
        http.set_payload_max_length(MAX_BODY_BYTES);
        http.Post(R"(/hub/v1/([A-Za-z0-9_]{1,64}))",
                  [ctx, mode](const httplib::Request &req, httplib::Response &res,
                              const httplib::ContentReader &reader) { handle(*ctx, mode, req, res, reader); });
        http.set_error_handler(
            httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
                if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
                send_error(res, res.status, generic_error(res.status));
                return httplib::Server::HandlerResponse::Handled;
            }));
        http.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr error) {
            try {
                if (error) std::rethrow_exception(error);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "%s ziduve-hub: %s\n", utc_now().c_str(), e.what());
            } catch (...) {}
            send_error(res, 500, "erro interno do hub");
        });
        listeners_.push_back(std::move(l));
    };
    if (settings.tls) add(Mode::Tls, settings.tls->listen);
    if (settings.compat) add(Mode::Compat, settings.compat->listen);
}

HubServer::~HubServer() { stop(); }

std::vector<std::string> HubServer::bind() {
    std::vector<std::string> urls;
    for (auto &l : listeners_) {
        httplib::Server &http = *l->http;
        if (l->address.port == 0) l->bound_port = http.bind_to_any_port(l->address.host);
        else l->bound_port = http.bind_to_port(l->address.host, l->address.port) ? l->address.port : -1;
        if (l->bound_port <= 0) throw ConfigError("não foi possível escutar em " + l->address.text());
        Address bound = l->address;
        bound.port = l->bound_port;
        urls.push_back((l->mode == Mode::Tls ? "https://" : "http://") + bound.text());
    }
    return urls;
}

void HubServer::start() {
    for (auto &l : listeners_) {
        httplib::Server *http = l->http.get();
        l->thread = std::thread([http] { http->listen_after_bind(); });
    }
}

void HubServer::stop() {
    for (auto &l : listeners_) {
        if (!l->http || !l->thread.joinable()) continue;
        // A stop before the listener runs would be lost and its thread never end.
        for (int i = 0; i < 2000 && !l->http->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        l->http->stop();
    }
    for (auto &l : listeners_)
        if (l->thread.joinable()) l->thread.join();
}

}  // namespace ziduve::hub
