// The hub watched from outside: its counters and the device's health,
// served as GET /metrics and as the status page GET /, and who may read
// them: a token whose role is "monitor" or "administracao", the hub's own
// machine (loopback), and in compatibility mode the monitoring addresses
// of the settings.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "device_line.h"
#include "health.h"
#include "metrics.h"

namespace httplib {
class Server;
}

namespace ziduve::hub {

// A token's role: the one its settings give, else "administracao" for the
// hub's own checkout (999) and "venda" for the others.
std::string token_role(const TlsSettings &tls, int checkout);
// The roles that may read /metrics and the status page.
bool may_monitor(std::string_view role);
// The checkout whose token this is, compared in constant time.
std::optional<int> token_checkout(const TlsSettings &tls, const std::string &token);

class Monitoring {
public:
    explicit Monitoring(const Settings &settings);

    // What the device line reports to this and the health poll it runs
    // when idle.
    LineHooks line_hooks();
    // Where the queue's depth is read (the device line, once it exists).
    void watch_queue(std::function<std::size_t()> depth) { queue_depth_ = std::move(depth); }

    // Adds GET /metrics and GET / to a listener.
    void add_routes(httplib::Server &http, bool tls);

    CallMetrics &calls() { return calls_; }
    HealthPoller &health() { return health_; }

private:
    HubGauges gauges() const;

    const Settings &settings_;
    CallMetrics calls_;
    HealthPoller health_;
    std::function<std::size_t()> queue_depth_;
};

}  // namespace ziduve::hub
