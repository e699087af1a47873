/*
 * Counts finished device calls, asks after the device's health while the line is idle, and serves
 * both as metrics and as a status page. Data comes in through the hooks handed to the device line
 * and through the two readers of queue and archive, and goes out through two GET handlers that
 * first decide who may read. Hooks and handlers hold a pointer to this object, so it must outlive
 * whatever runs them.
 */
#include "monitoring.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "outcomes.h"
#include "status_page.h"

namespace ziduve::hub {

namespace {

// A refused request: its answer, and one log line without credentials.
void refuse(const httplib::Request &req, httplib::Response &res, const RequestRefusal &r) {
    if (!r.www_authenticate.empty()) res.set_header("WWW-Authenticate", r.www_authenticate);
    res.status = r.refusal.status;
    res.set_content(nlohmann::json{{"erro", r.refusal.text}}.dump(), "application/json; charset=utf-8");
    // The path is logged as one of two fixed words, so text sent by the client does not reach the
    // log through it.
    std::fprintf(stderr, "%s recusada status=%d caminho=%s origem=%s\n", utc_now().c_str(), r.refusal.status,
                 req.path == "/" ? "/" : "/metrics", canonical_address(req.remote_addr).c_str());
}

}  // namespace

// The settings are kept by reference and must outlive this object. The poll interval becomes whole
// milliseconds: 2 minutes give 120000.
Monitoring::Monitoring(const Settings &settings)
    : settings_(settings),
      health_(std::chrono::milliseconds(static_cast<long long>(settings.health_poll_minutes * 60000))) {}

LineHooks Monitoring::line_hooks() {
    LineHooks hooks;
    hooks.call_done = [this](const Call &call, const CallResult &result, std::chrono::duration<double> took) {
        const std::string outcome = outcome_label(result);
        calls_.record(call.checkout, call.method->name, outcome, took, result.recovered);
        // A library text in place of a reply may mean the device is not answering, so the next
        // health poll is brought forward. A reply recovered later has a code and does not count
        // here.
        if (outcome == LIBRARY_ERROR) health_.poll_soon();
    };
    hooks.idle_due = [this] { return health_.due(); };
    hooks.idle_work = [this](int session, const std::string &code) { health_.poll(session, code); };
    return hooks;
}

HubGauges Monitoring::gauges() const {
    HubGauges g;
    // Until watch_queue is called the reader is empty, and calling an empty std::function throws;
    // the gauge then keeps its default. The archive reader below is tested for the same reason.
    if (queue_depth_) g.queue_depth = queue_depth_();
    if (archive_state_) {
        const ArchiveState a = archive_state_();
        g.archive_pending = a.pending;
        g.archive_failures = a.failures;
    }
    // The journal on disk: its file and the write-ahead log beside it.
    for (const std::string &file : {settings_.journal_file, settings_.journal_file + "-wal"}) {
        // With an error_code the size query does not throw: a file that is absent, as the
        // write-ahead log may be, adds nothing to the sum.
        std::error_code error;
        const auto size = std::filesystem::file_size(file, error);
        if (!error) g.journal_bytes += static_cast<long long>(size);
    }
    return g;
}

// The handlers keep a reference to step, so it must live as long as the router can call them.
void Monitoring::add_routes(Router &router, ListenerKind kind, const RequestStep &step) {
    // Who may read: the refusal is sent otherwise.
    auto allowed = [kind, &step](const httplib::Request &req, httplib::Response &res) {
        if (is_own_machine(canonical_address(req.remote_addr))) return true;
        auto caller = step.authenticate(kind, req);
        if (auto *r = std::get_if<RequestRefusal>(&caller)) {
            refuse(req, res, *r);
            return false;
        }
        if (auto r = RequestStep::may_read_state(std::get<Caller>(caller))) {
            refuse(req, res, *r);
            return false;
        }
        return true;
    };
    router.Get("/metrics", [this, allowed](const httplib::Request &req, httplib::Response &res) {
        if (!allowed(req, res)) return;
        const ExpositionFormat format = format_for(req.get_header_value("Accept"));
        // One format, chosen from Accept, gives both the body and its content type, so the two
        // agree.
        res.set_content(render_metrics(format, calls_.counts(), gauges(), health_.snapshot()), content_type(format));
    });
    router.Get("/", [this, allowed](const httplib::Request &req, httplib::Response &res) {
        if (!allowed(req, res)) return;
        StatusPage page;
        page.health = health_.snapshot();
        const HubGauges g = gauges();
        page.queue_depth = g.queue_depth;
        // A document in flight is pending for moments: warned of once a write failed.
        page.archive_pending = g.archive_failures > 0 ? g.archive_pending : 0;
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
