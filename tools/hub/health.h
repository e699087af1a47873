// The device's health: the hub's own ConsultarStatusOperacional, made when
// no checkout's call waits, and what its reply says, read tolerantly.
#pragma once

#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ziduve::hub {

// What one status reply says. A field that is absent or does not parse
// stays empty: it is reported missing, never guessed.
struct DeviceStatus {
    std::optional<std::string> serial, firmware, layout;
    std::optional<int> operation_state;  // 0 unblocked, 1 by the tax authority, 2 by the taxpayer, 3 autonomous,
                                         // 4 for deactivation
    std::optional<int> battery;          // 0 low, 1 medium, 2 high
    std::optional<double> memory_used_ratio;
    std::optional<std::time_t> device_clock;        // DH_ATUAL
    std::optional<std::time_t> last_sefaz_contact;  // DH_ULTIMA
    std::optional<std::time_t> certificate_expiry;  // the end of CERT_VENCIMENTO's day
    std::optional<long long> pending_documents;     // LISTA_INICIAL .. LISTA_FINAL
};

// Reads the fields of a 10000 reply (numeroSessao|10000|mensagem|cod|
// mensagemSEFAZ|NSERIE|...|ESTADO_OPERACAO). Dates are the device's local
// time, read in the host's time zone. Nothing for any other reply.
std::optional<DeviceStatus> parse_status(std::string_view reply);

// The health as last seen: a copy for the pages.
struct HealthSnapshot {
    bool polled = false;     // a poll has been made
    bool up = false;         // the last poll got an answer from the device
    bool status_ok = false;  // ... and it was a status reply (10000)
    std::time_t last_poll = 0;
    long long polls = 0, failures = 0;
    std::string last_failure;                    // the reply of the last failed poll, or the library's text
    DeviceStatus status;                         // of the last poll that got a 10000 reply
    std::optional<double> clock_offset_seconds;  // device clock minus host clock at that poll
    std::optional<std::time_t> pending_since;    // pending documents seen in every poll since then
};

class HealthPoller {
public:
    // interval zero: no polling at all.
    explicit HealthPoller(std::chrono::milliseconds interval);

    // When the next poll is due; time_point::max() when never. The first
    // is due at once.
    std::chrono::steady_clock::time_point due() const;
    // Makes the poll through the library (on the device thread) and keeps
    // what it says. Changes every field of the snapshot but none of the
    // checkouts' state.
    void poll(int session, const std::string &activation_code);
    // A checkout's call found the device silent: the next poll is due at
    // once (when polling at all), so that the pages show it now rather
    // than at the end of the interval.
    void poll_soon();
    // Keeps what a reply says, as poll() does with the library's reply.
    void record(const char *reply, std::time_t host_time);

    HealthSnapshot snapshot() const;

private:
    const std::chrono::milliseconds interval_;
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point next_;
    HealthSnapshot health_;
};

}  // namespace ziduve::hub
