#include "monitoring.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <strings.h>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "status_page.h"

namespace ziduve::hub {

namespace {

// The address as 16 bytes of IPv6 (IPv4 as mapped), to compare spellings.
std::optional<std::array<unsigned char, 16>> address_bytes(const std::string &text) {
    std::array<unsigned char, 16> bytes{};
    unsigned char v4[4];
    if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
        bytes[10] = bytes[11] = 0xFF;
        std::memcpy(bytes.data() + 12, v4, 4);
        return bytes;
    }
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) return bytes;
    return std::nullopt;
}

// The hub's own machine as it speaks to itself: 127.0.0.1 and ::1. The
// rest of 127.0.0.0/8 is not taken for it, so that the rule stays narrow.
bool is_own_machine(const std::array<unsigned char, 16> &a) {
    static const auto v4 = address_bytes("127.0.0.1"), v6 = address_bytes("::1");
    return a == *v4 || a == *v6;
}

// A refused request: its answer, and one log line without credentials.
void refuse(const httplib::Request &req, httplib::Response &res, int status, const std::string &text) {
    res.status = status;
    res.set_content("{\"erro\":\"" + text + "\"}", "application/json; charset=utf-8");
    std::fprintf(stderr, "%s recusada status=%d caminho=%s origem=%s\n", utc_now().c_str(), status,
                 req.path == "/" ? "/" : "/metrics", req.remote_addr.c_str());
}

}  // namespace

std::string token_role(const TlsSettings &tls, int checkout) {
    if (auto it = tls.roles.find(checkout); it != tls.roles.end()) return it->second;
    return checkout == HUB_CHECKOUT ? "administracao" : "venda";
}

bool may_monitor(std::string_view role) { return role == "monitor" || role == "administracao"; }

std::optional<int> token_checkout(const TlsSettings &tls, const std::string &token) {
    const TokenHash presented = hash_token(token);
    std::optional<int> checkout;
    // Every hash is compared, whichever matches.
    for (const auto &[number, hash] : tls.tokens)
        if (CRYPTO_memcmp(presented.data(), hash.data(), hash.size()) == 0) checkout = number;
    return checkout;
}

Monitoring::Monitoring(const Settings &settings)
    : settings_(settings),
      health_(std::chrono::milliseconds(static_cast<long long>(settings.health_poll_minutes * 60000))) {}

LineHooks Monitoring::line_hooks() {
    LineHooks hooks;
    hooks.call_done = [this](int checkout, std::string_view method, const CallResult &result,
                             std::chrono::duration<double> took) {
        calls_.record(checkout, method, outcome_label(result), took, result.from_journal);
    };
    hooks.idle_due = [this] { return health_.due(); };
    hooks.idle_work = [this](int session, const std::string &code) { health_.poll(session, code); };
    return hooks;
}

HubGauges Monitoring::gauges() const {
    HubGauges g;
    if (queue_depth_) g.queue_depth = queue_depth_();
    // The journal on disk: its file and the write-ahead log beside it.
    for (const std::string &file : {settings_.journal_file, settings_.journal_file + "-wal"}) {
        std::error_code error;
        const auto size = std::filesystem::file_size(file, error);
        if (!error) g.journal_bytes += static_cast<long long>(size);
    }
    return g;
}

void Monitoring::add_routes(httplib::Server &http, bool tls) {
    // Who may read: the refusal sent otherwise.
    auto allowed = [this, tls](const httplib::Request &req, httplib::Response &res) {
        std::string remote = req.remote_addr;
        const auto from = address_bytes(remote);
        if (from && is_own_machine(*from)) return true;
        if (!tls) {
            for (const std::string &address : settings_.compat->monitors)
                if (from && address_bytes(address) == from) return true;
            refuse(req, res, 403, "endereço não autorizado para o monitoramento");
            return false;
        }
        const std::string header = req.get_header_value("Authorization");
        constexpr std::string_view scheme = "Bearer ";
        if (header.size() <= scheme.size() || strncasecmp(header.c_str(), scheme.data(), scheme.size()) != 0) {
            res.set_header("WWW-Authenticate", "Bearer realm=\"ziduve-hub\"");
            refuse(req, res, 401, "token ausente: envie Authorization: Bearer <token>");
            return false;
        }
        const std::optional<int> checkout = token_checkout(*settings_.tls, header.substr(scheme.size()));
        if (!checkout) {
            res.set_header("WWW-Authenticate", "Bearer realm=\"ziduve-hub\", error=\"invalid_token\"");
            refuse(req, res, 401, "token inválido");
            return false;
        }
        if (!may_monitor(token_role(*settings_.tls, *checkout))) {
            refuse(req, res, 403, "este token não é de monitoramento (papel monitor ou administracao)");
            return false;
        }
        return true;
    };
    http.Get("/metrics", [this, allowed](const httplib::Request &req, httplib::Response &res) {
        if (!allowed(req, res)) return;
        const ExpositionFormat format = format_for(req.get_header_value("Accept"));
        res.set_content(render_metrics(format, calls_.counts(), gauges(), health_.snapshot()), content_type(format));
    });
    http.Get("/", [this, allowed](const httplib::Request &req, httplib::Response &res) {
        if (!allowed(req, res)) return;
        StatusPage page;
        page.health = health_.snapshot();
        page.queue_depth = gauges().queue_depth;
        page.last_calls = calls_.last_calls();
        page.recent_calls_and_errors = calls_.recent_errors();
        page.now = std::time(nullptr);
        // Everything the page needs comes with it: nothing is fetched elsewhere.
        res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
        res.set_header("Cache-Control", "no-store");
        res.set_content(render_status_page(page), "text/html; charset=utf-8");
    });
}

}  // namespace ziduve::hub
