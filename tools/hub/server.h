// The hub's HTTP service: its routes, each request taken through the
// request step to one call, the call answered by the hub itself or by the
// device line, and the answer written as JSON. The listeners (sockets, TLS,
// limits) are listener.h's.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "activation_code.h"
#include "config.h"
#include "device_line.h"
#include "idempotency.h"
#include "journal.h"
#include "listener.h"
#include "monitoring.h"
#include "request.h"

namespace ziduve::hub {

// Runs a typed call and gives its answer: the method's own answer, or the
// device line's result as the protocol shows it (a call with a key once,
// through idempotent).
Answer answer_call(Call call, DeviceLine &device, Journal &journal, IdempotentCalls &idempotent,
                   std::chrono::milliseconds max_wait);

// The routes of the hub protocol on a router, for the given listener kind.
// run answers each admitted call (answer_call, in the hub).
using CallRunner = std::function<Answer(Call)>;
void add_routes(Router &router, ListenerKind kind, const RequestStep &step, CallRunner run);

class HubServer {
public:
    // The listeners, not yet bound.
    explicit HubServer(const Settings &settings);
    ~HubServer();
    HubServer(const HubServer &) = delete;
    HubServer &operator=(const HubServer &) = delete;

    // Binds every listener; the URLs they serve ("https://127.0.0.1:8443").
    // ConfigError when a listener cannot be set up.
    std::vector<std::string> bind();
    // Serves on threads of their own until stop(), the calls going to the
    // device line (bound first: a second hub must fail before it touches
    // the device or the journal). With monitoring, each listener also
    // serves GET /metrics and GET /.
    void start(DeviceLine &device, Journal &journal, const ActivationCode &code, Monitoring *monitoring = nullptr);
    // Stops accepting; returns once every listener has finished its requests.
    void stop();

private:
    const Settings &settings_;
    const Credentials credentials_;
    std::vector<ListenerKind> kinds_;
    std::unique_ptr<RequestStep> step_;
    std::unique_ptr<IdempotentCalls> idempotent_;
    std::vector<std::unique_ptr<Router>> routers_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    SSL_CTX *tls_ = nullptr;
};

}  // namespace ziduve::hub
