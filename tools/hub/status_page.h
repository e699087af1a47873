// The warnings that the alert rules raise, as the shop's manager reads
// them, and the status page at GET / (Portuguese, plain HTML and CSS).
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "health.h"
#include "metrics.h"

namespace ziduve::hub {

// The thresholds of packaging/prometheus/ziduve-alerts.yml (held equal to
// them by tests/hub/test_alert_thresholds.cpp): a warning's threshold is a
// rule of severity warning, an urgent one (red on the page) a rule of
// severity critical.
struct AlertThresholds {
    static constexpr double SEFAZ_WARNING_DAYS = 5, SEFAZ_CRITICAL_DAYS = 8, SEFAZ_BLOCK_DAYS = 10;
    static constexpr double CERTIFICATE_DAYS = 60, CERTIFICATE_URGENT_DAYS = 15;
    static constexpr double MEMORY_RATIO = 0.8, MEMORY_URGENT_RATIO = 0.95;
    static constexpr int BATTERY_HIGH = 2;    // NIVEL_BATERIA: below it, a warning
    static constexpr int BATTERY_URGENT = 1;  // below it (low), urgent
    static constexpr double PENDING_DAYS = 1;
    static constexpr double CLOCK_SECONDS = 300;
    static constexpr double HUB_ERROR_RATIO = 0.05;
    static constexpr int HUB_ERROR_MINUTES = 10;  // the window of the ratio (tools/hub/metrics.cpp counts over it)
};

struct Warning {
    bool urgent = false;
    std::string what;   // what is wrong
    std::string to_do;  // what to do about it
};

// Every warning that applies now.
std::vector<Warning> warnings(const HealthSnapshot &health, std::pair<long long, long long> recent_calls_and_errors,
                              std::time_t now);

// The device's state in words.
std::string state_in_words(const HealthSnapshot &health);

// How the headline reads: the state of the worst check, so that a green
// state never sits above a red warning.
enum class Severity {
    Waiting,   // no poll yet
    Ok,        // the device answered, unblocked, and nothing to warn of
    Warning,   // only warnings that are not urgent
    Critical,  // a poll failed or was refused, the device is blocked, or a limit is crossed
};
Severity headline_severity(const HealthSnapshot &health, const std::vector<Warning> &warnings);

struct StatusPage {
    HealthSnapshot health;
    std::size_t queue_depth = 0;
    std::size_t archive_pending = 0;  // fiscal documents not yet in the archive (a warning)
    std::map<int, LastCall> last_calls;
    std::pair<long long, long long> recent_calls_and_errors{0, 0};
    std::time_t now = 0;
};

std::string render_status_page(const StatusPage &page);

}  // namespace ziduve::hub
