// What the hub counts of its calls, and GET /metrics: the Prometheus text
// format, or OpenMetrics when the scraper asks for it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "health.h"

namespace ziduve::hub {

// A checkout's last call as the status page shows it.
struct LastCall {
    std::string method;
    std::string code;  // the call's code label (see CallMetrics::record)
    std::time_t when = 0;
};

class CallMetrics {
public:
    static constexpr std::array<double, 13> BUCKETS{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
    // One call answered (or refused by the queue): code is its outcome label
    // (outcome_label, outcomes.h).
    void record(int checkout, std::string_view method, const std::string &code, std::chrono::duration<double> took,
                bool recovered);

    std::map<int, LastCall> last_calls() const;
    // Calls and hub errors in the last ten minutes.
    std::pair<long long, long long> recent_errors() const;

    struct Counts {
        std::map<std::pair<std::string, std::string>, long long> calls;  // (method, code)
        struct Histogram {
            std::array<long long, BUCKETS.size()> buckets{};
            long long count = 0;
            double sum = 0;
        };
        std::map<std::string, Histogram> durations;  // method
        std::map<std::string, long long> recovered;  // method
    };
    Counts counts() const;

private:
    mutable std::mutex mutex_;
    Counts counts_;
    std::map<int, LastCall> last_;
    mutable std::deque<std::pair<std::chrono::steady_clock::time_point, bool>> recent_;
};

// What the hub reports beside its counters.
struct HubGauges {
    std::size_t queue_depth = 0;
    long long journal_bytes = 0;
    std::size_t archive_pending = 0;  // fiscal documents not yet durable in the archive
    long long archive_failures = 0;   // failed archive writes since the start
};

enum class ExpositionFormat { Prometheus, OpenMetrics };

// The format an Accept header asks for.
ExpositionFormat format_for(const std::string &accept);
const char *content_type(ExpositionFormat format);

std::string render_metrics(ExpositionFormat format, const CallMetrics::Counts &counts, const HubGauges &gauges,
                           const HealthSnapshot &health);

}  // namespace ziduve::hub
