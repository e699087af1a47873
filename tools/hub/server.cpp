/*
 * Takes a POST from a router through handle_call to answer_call and writes the result as JSON. The
 * refusals made here carry their text under "erro". HubServer keeps one router and one listener
 * per configured address, all sharing the TLS context, the credentials, the request step and the
 * idempotency state. The order of calls matters: the constructor builds the listeners, bind()
 * opens them, and start() creates the shared step and adds the routes before any listener serves.
 * On destruction the listeners go before the TLS context they were given.
 */
#include "server.h"

#include <cstdio>

#include "outcomes.h"

namespace ziduve::hub {

using nlohmann::json;

namespace {

// dump() throws on a string that is not valid UTF-8, so the text in body has to be UTF-8 already.
void send_json(httplib::Response &res, int status, const json &body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=utf-8");
}

void send_error(httplib::Response &res, int status, const std::string &text) {
    send_json(res, status, json{{"erro", text}});
}

// Texts for refusals that arrive with a status but no body. A status without its own line is split
// at 500: 502 gives the hub's internal error, 409 the plain refusal.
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
    case 415: return "tipo de corpo não aceito";
    case 503: return "hub indisponível";
    default: return status >= 500 ? "erro interno do hub" : "requisição recusada";
    }
}

// A refused request: one log line, without arguments or credentials.
void log_refusal(const httplib::Request &req, int status, const std::string &method) {
    // The method name comes from the route's pattern, so it holds just letters, digits and
    // underscores and cannot break the log line. An empty name is written as "-".
    std::fprintf(stderr, "%s recusada status=%d metodo=%s origem=%s\n", utc_now().c_str(), status,
                 method.empty() ? "-" : method.c_str(), canonical_address(req.remote_addr).c_str());
}

// The connection object is told to end and the client is told by header. Without a current
// connection the header is still sent.
void close_after_answer(httplib::Response &res) {
    if (Connection *c = Connection::current()) c->close_after_answer();
    res.set_header("Connection", "close");
}

// A POST /hub/v1/{method}: the request step, then the call.
void handle_call(ListenerKind kind, const RequestStep &step, const CallRunner &run, const httplib::Request &req,
                 httplib::Response &res, const httplib::ContentReader &reader) {
    // Group 1 of the route's pattern is the method name; the size check covers a request that
    // carries no match.
    const std::string name = req.matches.size() > 1 ? req.matches[1].str() : std::string();
    // Framing is checked first but reported last: a caller who fails authentication or asks for a
    // forbidden method gets that refusal instead. The early result is still needed, because refuse
    // must know whether the body's length can be relied on.
    const std::optional<RequestRefusal> framing = RequestStep::check_body_headers(req);
    // Serves the refusals made before the body is read. A framing error that asks for closing wins
    // over a milder refusal: a 403 or 404 on a request with a malformed Content-Length must not
    // try to drain a body of unknown length.
    auto refuse = [&](RequestRefusal r) {
        if (framing && framing->close) r.close = true;
        if (r.close) {
            close_after_answer(res);
        } else {
            // A refused request's body is read and dropped (up to the payload
            // limit), so that the connection stays in step for the next one.
            reader([](const char *, std::size_t) { return true; });
        }
        if (!r.www_authenticate.empty()) res.set_header("WWW-Authenticate", r.www_authenticate);
        send_error(res, r.refusal.status, r.refusal.text);
        if (r.logged) log_refusal(req, r.refusal.status, name);
    };

    auto caller = step.authenticate(kind, req);
    if (auto *r = std::get_if<RequestRefusal>(&caller)) return refuse(std::move(*r));
    auto method = step.method_for(std::get<Caller>(caller), name);
    if (auto *r = std::get_if<RequestRefusal>(&method)) return refuse(std::move(*r));
    if (framing) return refuse(*framing);

    // Tells the connection how long the announced body is before the first read, so this has to
    // come after the framing check has accepted the header.
    if (Connection *c = Connection::current())
        c->start_body(static_cast<std::size_t>(req.get_header_value<std::uint64_t>("Content-Length")));
    std::string body;
    bool too_large = false;
    if (!reader([&](const char *data, std::size_t size) {
            // The size is tested before appending, so body never grows beyond MAX_BODY_BYTES; a
            // body of exactly that size is accepted. Returning false makes reader fail, and
            // too_large tells that case from a broken connection.
            if (body.size() + size > MAX_BODY_BYTES) {
                too_large = true;
                return false;
            }
            body.append(data, size);
            return true;
        })) {
        // The rest of the body is not read: the connection ends with the answer.
        close_after_answer(res);
        // An expired deadline also shows up as a failed read, so it is asked about first;
        // otherwise a slow client would be told that its body was incomplete.
        if (Connection *c = Connection::current(); c != nullptr && c->expired())
            return send_error(res, 408, "tempo de leitura da requisição esgotado");
        // Beyond the payload limit the server skips the body and sets 413.
        if (too_large || res.status == 413) return send_error(res, 413, "requisição grande demais");
        return send_error(res, 400, "corpo da requisição incompleto");
    }

    auto call = step.decode(std::get<Caller>(caller), *std::get<const Method *>(method), req, body);
    // The raw form is dropped before the call runs, since the call may wait for the device while
    // the typed Call already holds what is needed.
    body = {};
    // The body has been read in full here, so there is nothing to drain and refuse is not used.
    if (auto *r = std::get_if<RequestRefusal>(&call)) {
        send_error(res, r->refusal.status, r->refusal.text);
        if (r->logged) log_refusal(req, r->refusal.status, name);
        return;
    }
    const Answer answer = run(std::move(std::get<Call>(call)));
    send_json(res, answer.status, answer.body);
}

}  // namespace

// Methods with their own local answer return at once and bypass both the device line and the
// idempotency check. The others end in one CallResult, whether fresh or repeated, which is turned
// into HTTP here.
Answer answer_call(Call call, DeviceLine &device, Journal &journal, IdempotentCalls &idempotent,
                   std::chrono::milliseconds max_wait) {
    const Method &method = *call.method;
    if (method.answer_locally != nullptr) return method.answer_locally(call, journal, device, max_wait);
    // The checkout, and the key below, are copied out because run moves call away; both are read
    // after or alongside that move.
    const int checkout = call.checkout;

    // A call with a key is made once; a repeat gets the first call's answer.
    const CallKey key = call.key;
    // Good for one invocation, as it moves call into the device line. A second run would send an
    // emptied call.
    auto run = [&] { return device.run(std::move(call), max_wait); };
    using K = IdempotentOutcome::Kind;
    // An empty key means the client asked for no protection against repeats: the call goes
    // straight to the device and counts as Made.
    IdempotentOutcome outcome = key.key.empty() ? IdempotentOutcome{K::Made, run()}
                                                : idempotent.run_once(checkout, key, run);
    switch (outcome.kind) {
    case K::Made:
    case K::Repeated: break;
    case K::Conflict:
        return {409, {{"erro", "a chave de idempotência já foi usada por este caixa com outra requisição"}}};
    // The sessions are joined for the text and also given as an array. One session 12 reads "a
    // sessão 12"; 12 and 13 read "as sessões 12, 13".
    case K::Interrupted: {
        std::string sessions;
        for (const int s : outcome.result.sessions) sessions += (sessions.empty() ? "" : ", ") + std::to_string(s);
        return {503,
                {{"erro", "a chamada com esta chave não tem resposta no diário (interrompida); consulte " +
                              std::string(outcome.result.sessions.size() > 1 ? "as sessões " : "a sessão ") + sessions +
                              " com consultarnumerosessao"},
                 {"sessoes", outcome.result.sessions}}};
    }
    case K::Failed: return {503, {{"erro", "o diário do hub não pôde ser lido; tente de novo em instantes"}}};
    }
    const CallResult &result = outcome.result;
    // Made and Repeated both arrive here, so a repeat of a call that did not finish as Done gets
    // the status and text of its outcome, not a 200.
    if (result.status != CallResult::Status::Done) {
        const Outcome &refused = outcome_of(result.status);
        return {refused.http_status, {{"erro", std::string(refused.answer)}}};
    }
    Answer answer{200,
                  {{"funcao", std::string(method.name)},
                   {"numero_caixa", checkout},
                   {"numero_sessao", result.session},
                   {"retorno", reply_json(result.reply)}}};
    // These marks are added only when true, so a client has to treat a missing field as false.
    if (result.from_journal) answer.body["origem"] = "diario";
    if (result.recovered) answer.body["recuperada"] = true;
    if (outcome.kind == K::Repeated) answer.body["repetida"] = true;
    // A call resent when the device was busy: every session it used.
    if (result.sessions.size() > 1) answer.body["sessoes"] = result.sessions;
    return answer;
}

// The handler keeps a reference to step and its own copy of run, so step must outlive the router.
void add_routes(Router &router, ListenerKind kind, const RequestStep &step, CallRunner run) {
    router.set_payload_max_length(MAX_BODY_BYTES);
    // A name of 65 characters, or one with a hyphen, does not match and never reaches handle_call.
    router.Post(R"(/hub/v1/([A-Za-z0-9_]{1,64}))",
                [kind, &step, run = std::move(run)](const httplib::Request &req, httplib::Response &res,
                                                    const httplib::ContentReader &reader) {
                    handle_call(kind, step, run, req, res, reader);
                });
    router.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
        // Refusals written by send_error pass through this handler too. They already have a body,
        // and leaving them alone keeps their specific text from being replaced by the generic one.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        // The server's own refusals (a request it could not read): the
        // connection is out of step, or its time is up.
        Connection *c = Connection::current();
        // The status is corrected before the next test, so that a timed-out request is both closed
        // and described as a 408.
        if (c != nullptr && c->expired()) res.status = 408;
        if (res.status == 400 || res.status == 408 || res.status == 413 || res.status == 414) close_after_answer(res);
        send_error(res, res.status, generic_error(res.status));
        return httplib::Server::HandlerResponse::Handled;
    }));
    // The exception is rethrown to reach its message, which goes to the log; the client gets a
    // fixed text without the detail.
    router.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "%s ziduve-hub: %s\n", utc_now().c_str(), e.what());
        } catch (...) {}
        send_error(res, 500, "erro interno do hub");
    });
}

HubServer::HubServer(const Settings &settings) : settings_(settings), credentials_(settings) {
    ConnectionLimits limits;
    limits.max_connections = settings.connections_max;
    limits.max_per_address = settings.connections_per_address;
    limits.max_unauthenticated = settings.connections_unauthenticated;
    limits.header_deadline = std::chrono::seconds(settings.header_deadline_seconds);
    limits.io_timeout = std::chrono::seconds(settings.connection_timeout_seconds);
    // The three vectors grow together, so index i names the same listener in each; start() relies
    // on that. Routers are held by pointer because the listener keeps a reference, which must
    // survive the vector growing.
    auto add = [&](ListenerKind kind, const Address &address) {
        routers_.push_back(std::make_unique<Router>());
        kinds_.push_back(kind);
        listeners_.push_back(std::make_unique<Listener>(
            kind, address, limits, kind == ListenerKind::Tls ? tls_ : nullptr, credentials_, *routers_.back()));
    };
    if (settings.tls) {
        // The context must exist before add is called, because add hands the current value of tls_
        // to the listener.
        tls_ = make_tls_context(*settings.tls);
        add(ListenerKind::Tls, settings.tls->listen);
    }
    if (settings.compat) add(ListenerKind::Compat, settings.compat->listen);
}

// Serving ends first, then the listeners that were given tls_ are destroyed, and the context is
// freed last.
HubServer::~HubServer() {
    stop();
    listeners_.clear();
    if (tls_ != nullptr) SSL_CTX_free(tls_);
}

std::vector<std::string> HubServer::bind() {
    std::vector<std::string> urls;
    for (auto &l : listeners_) urls.push_back(l->bind());
    return urls;
}

// The routes refer to device, journal, step_ and idempotent_ without owning them, so these must
// live until stop() has returned. One IdempotentCalls serves every router, so a key used on one
// listener is recognised on the other.
void HubServer::start(DeviceLine &device, Journal &journal, const ActivationCode &code, Monitoring *monitoring) {
    step_ = std::make_unique<RequestStep>(settings_, journal, code);
    idempotent_ = std::make_unique<IdempotentCalls>(journal);
    const std::chrono::milliseconds wait = std::chrono::seconds(settings_.queue_wait_seconds);
    for (std::size_t i = 0; i < routers_.size(); ++i) {
        add_routes(*routers_[i], kinds_[i], *step_,
                   [&device, &journal, idempotent = idempotent_.get(), wait](Call call) {
                       return answer_call(std::move(call), device, journal, *idempotent, wait);
                   });
        if (monitoring != nullptr) monitoring->add_routes(*routers_[i], kinds_[i], *step_);
    }
    // A separate loop, so that no listener serves before the routes of all routers are in place.
    for (auto &l : listeners_) l->start();
}

void HubServer::stop() {
    for (auto &l : listeners_) l->stop();
}

}  // namespace ziduve::hub
