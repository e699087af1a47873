/*
 * Turns an HTTP request into a Call for the device, or into a refusal that says how to answer. The
 * caller is first known by address or by token, which fixes its role and checkout; the role then
 * decides which methods it may use, and the checkout which numero_caixa its fields may name.
 * Failures come back as values holding the status, the text and whether to close the connection or
 * log. Decoding relies on the Caller and Method it is given, so authentication and the role check
 * must come before it.
 */
#include "request.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <strings.h>

#include <cctype>
#include <charconv>

#include "form.h"
#include "idempotency.h"

namespace ziduve::hub {

std::string canonical_address(std::string address) {
    if (address.rfind("::ffff:", 0) == 0 && address.find('.') != std::string::npos) address = address.substr(7);
    unsigned char buffer[16];
    char text[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET, address.c_str(), buffer) == 1) return inet_ntop(AF_INET, buffer, text, sizeof text);
    if (inet_pton(AF_INET6, address.c_str(), buffer) == 1) return inet_ntop(AF_INET6, buffer, text, sizeof text);
    return address;
}

namespace {

// A refused credential or access (401, 403) ends the connection after its
// answer: nothing more is read from a caller the hub does not let in.
RequestRefusal refuse(int status, std::string text, bool logged = false) {
    // Closing follows from the status: 401 and 403 close, while 400, 404 and 415 do not unless the
    // caller sets close afterwards.
    return RequestRefusal{{status, std::move(text)}, {}, status == 401 || status == 403, logged};
}

// A name that may be repeated in an answer: short, plain letters.
bool plain_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    // The cast is needed: isalnum is undefined for the negative values that a char of a non-ASCII
    // letter may have.
    for (const char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

}  // namespace

bool is_own_machine(const std::string &canonical) { return canonical == "127.0.0.1" || canonical == "::1"; }

// The address table is filled once, with canonical keys, so lookups must bring a canonical address
// too. Clients are assigned and monitors emplaced: an address already held by a client keeps its
// checkout and role.
Credentials::Credentials(const Settings &settings) : settings_(settings) {
    if (settings.compat) {
        for (const auto &[address, checkout] : settings.compat->clients)
            compat_[canonical_address(address)] = {
                checkout, settings.compat->administrative.count(address) ? Role::Administracao : Role::Venda};
        // A monitoring address is no checkout (validate keeps the two apart).
        for (const std::string &address : settings.compat->monitors)
            compat_.emplace(canonical_address(address), Holder{NO_CHECKOUT, Role::Monitor});
    }
}

std::optional<Credentials::Holder> Credentials::compat_holder(const std::string &address) const {
    auto it = compat_.find(address);
    if (it == compat_.end()) return std::nullopt;
    return it->second;
}

// Wider than compat_holder: the hub's own machine is admitted without an entry, yet authenticate
// still refuses it on the compatibility listener when it is not listed.
bool Credentials::compat_admits(const std::string &address) const {
    return is_own_machine(address) || compat_.count(address) != 0;
}

std::optional<Credentials::Holder> Credentials::token_holder(std::string_view authorization) const {
    constexpr std::string_view scheme = "Bearer ";
    // The scheme matches in any case, so "bearer abc" passes, while "Bearer " with nothing after
    // it does not. The length is tested first because strncasecmp would otherwise read past the
    // end of a short view.
    if (!settings_.tls || authorization.size() <= scheme.size() ||
        strncasecmp(authorization.data(), scheme.data(), scheme.size()) != 0)
        return std::nullopt;
    // The settings hold hashes of the tokens, so the presented token is hashed before it is
    // compared.
    const TokenHash presented = hash_token(std::string(authorization.substr(scheme.size())));
    std::optional<Holder> match;
    // Every hash is compared, in constant time, whichever matches.
    for (const auto &[number, token] : settings_.tls->tokens)
        if (CRYPTO_memcmp(presented.data(), token.hash.data(), token.hash.size()) == 0)
            match = Holder{number, token.role};
    return match;
}

RequestStep::RequestStep(const Settings &settings, Journal &journal, const ActivationCode &code)
    : journal_(journal), code_(code), credentials_(settings) {}

std::variant<Caller, RequestRefusal> RequestStep::authenticate(ListenerKind listener,
                                                               const httplib::Request &req) const {
    Caller caller;
    caller.listener = listener;
    caller.origin = canonical_address(req.remote_addr);
    auto refuse_closing = [](int status, std::string text, std::string challenge = {}) {
        RequestRefusal r = refuse(status, std::move(text), true);
        r.www_authenticate = std::move(challenge);
        return r;
    };
    // On this listener the address alone identifies the caller; an Authorization header is not
    // looked at.
    if (listener == ListenerKind::Compat) {
        const auto holder = credentials_.compat_holder(caller.origin);
        if (!holder) return refuse_closing(403, "endereço não autorizado no modo sem TLS");
        caller.checkout = holder->checkout;
        caller.role = holder->role;
        return caller;
    }
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    // The scheme is tested here as well as in token_holder, to tell a missing token from an
    // unknown one: the first gets a bare challenge, the second one with error="invalid_token".
    if (header.size() <= scheme.size() || strncasecmp(header.c_str(), scheme.data(), scheme.size()) != 0)
        return refuse_closing(401, "token ausente: envie Authorization: Bearer <token>", "Bearer realm=\"ziduve-hub\"");
    const auto holder = credentials_.token_holder(header);
    if (!holder) return refuse_closing(401, "token inválido", "Bearer realm=\"ziduve-hub\", error=\"invalid_token\"");
    caller.checkout = holder->checkout;
    caller.role = holder->role;
    return caller;
}

std::variant<const Method *, RequestRefusal> RequestStep::method_for(const Caller &caller,
                                                                     const std::string &name) const {
    const Method *method = find_method(name);
    // The name is the client's own text, so at most 64 bytes of it are repeated in the answer.
    if (method == nullptr) return refuse(404, "método desconhecido: " + name.substr(0, 64));
    if (!role_allows(caller.role, *method))
        return refuse(403,
                      "o papel " + std::string(role_name(caller.role)) + " não permite " + std::string(method->name) +
                          (caller.role == Role::Venda ? ": use uma credencial de administracao" : ""),
                      true);
    return method;
}

// An empty result means the caller may read. The checkout plays no part, as the state belongs to
// the whole hub.
std::optional<RequestRefusal> RequestStep::may_read_state(const Caller &caller) {
    if (caller.role == Role::Monitor || caller.role == Role::Administracao) return std::nullopt;
    return refuse(403, "o papel " + std::string(role_name(caller.role)) + " não permite ver o estado do hub", true);
}

// Judges the body by its headers alone, before its content matters; an empty result means they are
// acceptable.
std::optional<RequestRefusal> RequestStep::check_body_headers(const httplib::Request &req) {
    const std::size_t lengths = req.get_header_value_count("Content-Length");
    std::optional<std::string> length;
    for (std::size_t i = 0; i < lengths; ++i) {
        const std::string value = req.get_header_value("Content-Length", i);
        unsigned long long number = 0;
        // Only plain digits that fit the type pass: "", "+5", "5 " and 99999999999999999999 are
        // all refused.
        auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
        const bool digits_only = !value.empty() && ec == std::errc() && ptr == value.data() + value.size();
        // Repeated headers are compared as text, so "5" twice is accepted but "5" with "05" is
        // refused.
        if (!digits_only || (length && *length != value)) {
            RequestRefusal r = refuse(400, "Content-Length inválido ou repetido com valores diferentes");
            // Without one agreed length the end of the body is unknown, and what follows could not
            // be told from the next request.
            r.close = true;
            return r;
        }
        length = value;
    }
    // The two headers would each set the end of the body in their own way, so neither is
    // preferred.
    if (length && req.has_header("Transfer-Encoding")) {
        RequestRefusal r = refuse(400, "Content-Length e Transfer-Encoding na mesma requisição");
        r.close = true;
        return r;
    }
    const bool has_body = (length && *length != "0") || req.has_header("Transfer-Encoding");
    const std::string type = req.get_header_value("Content-Type");
    // A request with neither body nor type passes. A type that is given must be the form's even
    // when there is no body.
    if ((has_body || !type.empty()) && !is_form_content_type(type)) {
        RequestRefusal r = refuse(415, "o corpo deve ser application/x-www-form-urlencoded");
        // A body of another kind is not read: the connection ends with the answer.
        r.close = has_body;
        return r;
    }
    return std::nullopt;
}

std::variant<Call, RequestRefusal> RequestStep::decode(const Caller &caller, const Method &method,
                                                       const httplib::Request &req, const std::string &body) const {
    // The query string's fields, if any, and the body's: each name once.
    FormFields form;
    // Without a '?' the view starts at the end of the target and is empty. Query and body share
    // one map, so "?a=1" with "a=2" in the body is refused as a repeat.
    const std::size_t query = req.target.find('?');
    for (std::string_view part :
         {std::string_view(req.target).substr(query == std::string::npos ? req.target.size() : query + 1),
          std::string_view(body)})
        for (auto &[name, value] : parse_form(part))
            if (!form.emplace(name, std::move(value)).second)
                return refuse(400, plain_name(name) ? "o campo " + name + " foi enviado mais de uma vez"
                                                    : std::string("um campo foi enviado mais de uma vez"));

    Call call;
    // The call keeps a pointer, so the method must outlive it.
    call.method = &method;
    call.role = caller.role;
    call.origin = caller.origin;
    // The checkout is taken before the other fields, so a caller naming another's checkout is
    // refused before those are judged.
    if (auto problem = take_field({"numero_caixa", FieldKind::Integer, 0, MAX_CHECKOUT}, form, call.fields))
        return refuse(problem->status, problem->text);
    call.checkout = call.fields.integer("numero_caixa");
    // A credential is bound to one checkout whatever its role: a token of checkout 3 that sends
    // numero_caixa=5 gets 403.
    if (call.checkout != caller.checkout)
        return refuse(403,
                      caller.listener == ListenerKind::Tls
                          ? "o token não é do caixa " + std::to_string(call.checkout)
                          : "este endereço não está autorizado para o caixa " + std::to_string(call.checkout),
                      true);
    for (const FieldRule &rule : method.fields)
        if (auto problem = take_field(rule, form, call.fields)) return refuse(problem->status, problem->text);
    // The method's own step runs after the field rules, when the fields they cover are already in
    // the call. It also gets the form, the journal and the activation code.
    if (method.prepare != nullptr)
        if (auto problem = method.prepare(call, form, journal_, code_)) return refuse(problem->status, problem->text);
    if (method.idempotent) {
        // The key, from the header or (for clients that cannot set one) the form.
        // A header given twice must say the same, as Content-Length must.
        std::vector<std::string> given;
        for (std::size_t i = 0, n = req.get_header_value_count(IDEMPOTENCY_HEADER); i < n; ++i) {
            std::string value = req.get_header_value(IDEMPOTENCY_HEADER, i);
            if (!given.empty() && given.front() != value)
                return refuse(400, std::string("o cabeçalho ") + IDEMPOTENCY_HEADER +
                                       " foi enviado mais de uma vez com valores diferentes; envie um só");
            // Equal repeats of the header count once, so the list holds at most two values: the
            // header's and the form's.
            if (given.empty()) given.push_back(std::move(value));
        }
        if (auto it = form.find(IDEMPOTENCY_FIELD); it != form.end()) given.push_back(it->second);
        const KeyOrProblem key = idempotency_key(given);
        if (key.problem) return refuse(key.problem->status, key.problem->text);
        // The fingerprint is taken last, once the fields are complete, and ties the key to this
        // method and these fields. Without a key, call.key is left as it was.
        if (!key.key.empty()) call.key = {key.key, request_fingerprint(method, call.fields)};
    }
    return call;
}

}  // namespace ziduve::hub
