// The request step: an HTTP request becomes one typed call, or a refusal.
// In order: who is calling (token or address, and its role), which method
// and whether the role allows it, the body's framing and type, the form's
// fields checked and converted once. Nothing here reaches the device.
#pragma once

#include <httplib.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "call.h"
#include "config.h"
#include "methods.h"

namespace ziduve::hub {

class ActivationCode;
class Journal;

enum class ListenerKind { Tls, Compat };

// A refused request: its status and text, and what else goes with it.
struct RequestRefusal {
    Refusal refusal;
    std::string www_authenticate;  // for 401
    bool close = false;            // close the connection after the answer (out of step, or a 401/403)
    bool logged = false;           // worth a log line (authentication and access)
};

// Who is calling, once authenticated.
struct Caller {
    int checkout = 0;
    Role role = Role::Venda;
    ListenerKind listener = ListenerKind::Tls;
    std::string origin;  // canonical address
};

// Who the settings let in: the checkout and role of a token (TLS) or of a
// client address (compatibility mode). The one rule for the listeners'
// admission and for the request step.
class Credentials {
public:
    explicit Credentials(const Settings &settings);

    struct Holder {
        int checkout;  // NO_CHECKOUT for a monitoring address
        Role role;
    };
    static constexpr int NO_CHECKOUT = -1;

    // The configured compatibility client or monitor at this canonical address.
    std::optional<Holder> compat_holder(const std::string &address) const;
    // The token of an Authorization header's value ("Bearer <token>"), every
    // hash compared in constant time; nullopt for no token or a wrong one.
    std::optional<Holder> token_holder(std::string_view authorization) const;
    // Whether the compatibility listener takes a connection from this
    // address at all: a configured client or monitor, or the hub's own machine.
    bool compat_admits(const std::string &address) const;

private:
    const Settings &settings_;
    std::map<std::string, Holder> compat_;  // canonical address -> checkout and role
};

// The hub's own machine as it speaks to itself: 127.0.0.1 and ::1 (the
// address canonical). The rest of 127.0.0.0/8 is not taken for it, so that
// the rule stays narrow.
bool is_own_machine(const std::string &canonical);

class RequestStep {
public:
    RequestStep(const Settings &settings, Journal &journal, const ActivationCode &code);

    // The caller the credentials name (token on TLS, address in
    // compatibility mode); reads the headers only. A refusal here (401, 403)
    // closes the connection after its answer: its body is not read.
    std::variant<Caller, RequestRefusal> authenticate(ListenerKind listener, const httplib::Request &req) const;

    // The method of the path, if the caller's role allows it.
    std::variant<const Method *, RequestRefusal> method_for(const Caller &caller, const std::string &name) const;

    // Whether the caller may read the hub's own state pages (GET / and
    // /metrics): the monitor and administracao roles.
    static std::optional<RequestRefusal> may_read_state(const Caller &caller);

    // The body's framing and type, before it is read: a Content-Length that
    // is malformed or given twice differently (400), a body that is not a
    // form (415).
    static std::optional<RequestRefusal> check_body_headers(const httplib::Request &req);

    // The call: the form (query and body) decoded, each field once, the
    // method's fields checked and converted, its prepare hook run.
    std::variant<Call, RequestRefusal> decode(const Caller &caller, const Method &method, const httplib::Request &req,
                                              const std::string &body) const;

private:
    Journal &journal_;
    const ActivationCode &code_;
    Credentials credentials_;
};

// The address in its canonical text, IPv4-mapped IPv6 as plain IPv4.
std::string canonical_address(std::string address);

}  // namespace ziduve::hub
