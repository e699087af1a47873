// The hub watched from outside: its counters and the device's health,
// served as GET /metrics and as the status page GET /, and who may read
// them: a caller whose role is monitor or administracao (a token, or in
// compatibility mode an address; see RequestStep::may_read_state), and the
// hub's own machine (loopback) without credentials.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "device_line.h"
#include "health.h"
#include "listener.h"
#include "metrics.h"
#include "request.h"

namespace ziduve::hub {

// The archive's writer as the monitoring reads it (archive_writer.h).
struct ArchiveState {
    std::size_t pending = 0;
    long long failures = 0;
};

class Monitoring {
public:
    explicit Monitoring(const Settings &settings);

    // What the device line reports to this and the health poll it runs
    // when idle.
    LineHooks line_hooks();
    // Where the queue's depth is read (the device line, once it exists).
    void watch_queue(std::function<std::size_t()> depth) { queue_depth_ = std::move(depth); }
    // Where the archive's pending documents and failures are read.
    void watch_archive(std::function<ArchiveState()> state) { archive_state_ = std::move(state); }

    // Adds GET /metrics and GET / to a listener's router; step tells who
    // is calling.
    void add_routes(Router &router, ListenerKind kind, const RequestStep &step);

    CallMetrics &calls() { return calls_; }
    HealthPoller &health() { return health_; }

private:
    HubGauges gauges() const;

    const Settings &settings_;
    CallMetrics calls_;
    HealthPoller health_;
    std::function<std::size_t()> queue_depth_;
    std::function<ArchiveState()> archive_state_;
};

}  // namespace ziduve::hub
