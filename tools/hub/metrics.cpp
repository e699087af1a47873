/*
 * Counts the hub's calls in memory and renders the counts, with the hub's gauges and the device's
 * health snapshot, as a scrape page. CallMetrics::record updates the counters, the last call per
 * checkout and the window of recent outcomes under one mutex; the readers take the same mutex and
 * return copies or totals, so render_metrics works on plain values and takes no lock. Rendering
 * goes through Writer, which appends to one string and handles the differences between the two
 * formats. A family's header must be written before its samples, and finish comes last.
 */
#include "metrics.h"

#include <charconv>
#include <cmath>

#include "outcomes.h"
#include "status_page.h"

namespace ziduve::hub {

namespace {

constexpr auto RECENT = std::chrono::minutes(AlertThresholds::HUB_ERROR_MINUTES);

// The caller holds the mutex. Entries are appended in time order, so the expired ones are all at
// the front and the loop stops at the first that is still within RECENT.
void forget_old(std::deque<std::pair<std::chrono::steady_clock::time_point, bool>> &recent) {
    const auto now = std::chrono::steady_clock::now();
    while (!recent.empty() && now - recent.front().first > RECENT) recent.pop_front();
}

std::string number(double value) {
    // NaN and the infinities return early: to_chars would write them as "nan" and "inf", which
    // have no "." or "e" and would get a ".0" below.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char text[64];
    // Without a precision, to_chars gives the shortest text that reads back as the same double,
    // whatever the locale: 0.005 stays "0.005", and 10 gives "10", then "10.0".
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    std::string out(text, ec == std::errc() ? end : text);
    // OpenMetrics' canonical form of a whole number keeps a ".0"; the text
    // format reads either.
    if (out.find_first_of(".eE") == std::string::npos) out += ".0";
    return out;
}

// A label value: printable ASCII, escaped as both formats want.
std::string label(std::string_view value) {
    std::string out;
    for (const char c : value) {
        if (c == '\\' || c == '"') (out += '\\') += c;
        else if (c == '\n') out += "\\n";
        else if (c >= 0x20 && c < 0x7F) out += c;
        else out += '?';
    }
    return out;
}

class Writer {
public:
    explicit Writer(ExpositionFormat format) : open_metrics_(format == ExpositionFormat::OpenMetrics) {}

    // A family's header. For a counter, OpenMetrics names the family
    // without the "_total" that its samples carry.
    void family(Family which) {
        const FamilyDescriptor &d = descriptor(which);
        std::string family(d.name);
        std::string_view type = d.type;
        // Only the header loses the suffix: "ziduve_hub_calls_total" is declared as
        // "ziduve_hub_calls", while sample writes the full name in both formats.
        if (open_metrics_ && type == "counter" && family.ends_with("_total")) family.resize(family.size() - 6);
        // An info family: OpenMetrics' own type; a gauge of 1 in the text format.
        if (type == "info") {
            // Drops "_info" without looking for it, so the name of an info family in FAMILIES must
            // end that way.
            if (open_metrics_) family.resize(family.size() - 5);
            else type = "gauge";
        }
        out_ += "# HELP " + family + " " + std::string(d.help) + "\n# TYPE " + family + " " + std::string(type) + "\n";
    }
    // A sample of the family; suffix names a histogram's series ("_bucket").
    void sample(Family which, const std::string &labels, double value, std::string_view suffix = {}) {
        out_ += descriptor(which).name;
        out_ += suffix;
        if (!labels.empty()) out_ += "{" + labels + "}";
        out_ += " " + number(value) + "\n";
    }
    std::string finish() {
        if (open_metrics_) out_ += "# EOF\n";
        // Moves the text out, so the Writer is spent after this call.
        return std::move(out_);
    }

private:
    bool open_metrics_;
    std::string out_;
};

// The header is written even without a value; leaving out the sample keeps "unknown" distinct from
// a real 0.
void gauge(Writer &w, Family family, const std::optional<double> &value) {
    w.family(family);
    if (value) w.sample(family, "", *value);
}

template <typename T>
std::optional<double> as_double(const std::optional<T> &value) {
    if (!value) return std::nullopt;
    return static_cast<double>(*value);
}

}  // namespace

void CallMetrics::record(int checkout, std::string_view method, const std::string &code,
                         std::chrono::duration<double> took, bool recovered) {
    std::lock_guard lock(mutex_);
    const std::string name(method);
    ++counts_.calls[{name, code}];
    Counts::Histogram &h = counts_.durations[name];
    // Buckets are cumulative: a call of 0.3 s adds to the seven from 0.5 to 60. One of 70 s adds
    // to none and shows only in count, which is rendered as the "+Inf" bucket.
    for (std::size_t i = 0; i < BUCKETS.size(); ++i)
        if (took.count() <= BUCKETS[i]) ++h.buckets[i];
    ++h.count;
    h.sum += took.count();
    if (recovered) ++counts_.recovered[name];
    // Wall-clock time, to be shown to people; the window below uses the steady clock, so setting
    // the system clock does not disturb it.
    last_[checkout] = LastCall{name, code, std::time(nullptr)};
    recent_.emplace_back(std::chrono::steady_clock::now(), is_hub_error(code));
    // Pruning on each call keeps the deque bounded even when nobody reads recent_errors.
    forget_old(recent_);
}

std::map<int, LastCall> CallMetrics::last_calls() const {
    std::lock_guard lock(mutex_);
    return last_;
}

std::pair<long long, long long> CallMetrics::recent_errors() const {
    std::lock_guard lock(mutex_);
    // Needed here too, since after a quiet spell no record call has dropped the old entries; this
    // is why recent_ is mutable.
    forget_old(recent_);
    long long errors = 0;
    for (const auto &[when, error] : recent_) errors += error;
    return {static_cast<long long>(recent_.size()), errors};
}

CallMetrics::Counts CallMetrics::counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

ExpositionFormat format_for(const std::string &accept) {
    // The media type may stand anywhere in the header; without it, as with an empty header, the
    // answer is the plain text format.
    return accept.find("application/openmetrics-text") != std::string::npos ? ExpositionFormat::OpenMetrics
                                                                            : ExpositionFormat::Prometheus;
}

const char *content_type(ExpositionFormat format) {
    return format == ExpositionFormat::OpenMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                                   : "text/plain; version=0.0.4; charset=utf-8";
}

std::string render_metrics(ExpositionFormat format, const CallMetrics::Counts &counts, const HubGauges &gauges,
                           const HealthSnapshot &health) {
    using F = Family;
    Writer w(format);
    w.family(F::Calls);
    for (const auto &[key, value] : counts.calls)
        w.sample(F::Calls, "method=\"" + label(key.first) + "\",code=\"" + label(key.second) + "\"",
                 static_cast<double>(value));

    w.family(F::CallDuration);
    for (const auto &[method, h] : counts.durations) {
        const std::string m = "method=\"" + label(method) + "\"";
        for (std::size_t i = 0; i < CallMetrics::BUCKETS.size(); ++i)
            w.sample(F::CallDuration, m + ",le=\"" + number(CallMetrics::BUCKETS[i]) + "\"",
                     static_cast<double>(h.buckets[i]), "_bucket");
        // Same value as "_count" below, as the histogram format requires.
        w.sample(F::CallDuration, m + ",le=\"+Inf\"", static_cast<double>(h.count), "_bucket");
        w.sample(F::CallDuration, m, h.sum, "_sum");
        w.sample(F::CallDuration, m, static_cast<double>(h.count), "_count");
    }

    w.family(F::Recovered);
    for (const auto &[method, value] : counts.recovered)
        w.sample(F::Recovered, "method=\"" + label(method) + "\"", static_cast<double>(value));
    gauge(w, F::QueueDepth, static_cast<double>(gauges.queue_depth));
    gauge(w, F::JournalBytes, static_cast<double>(gauges.journal_bytes));
    gauge(w, F::ArchivePending, static_cast<double>(gauges.archive_pending));
    w.family(F::ArchiveFailures);
    w.sample(F::ArchiveFailures, "", static_cast<double>(gauges.archive_failures));

    w.family(F::Polls);
    w.sample(F::Polls, "", static_cast<double>(health.polls));
    w.family(F::PollFailures);
    w.sample(F::PollFailures, "", static_cast<double>(health.failures));

    const DeviceStatus &s = health.status;
    const bool polled = health.polled;
    // Before the first poll there is no result to report: without this, "up" could read 0 and look
    // like a device that failed to answer. The status gauges below are optional themselves and
    // need no such guard.
    auto when_polled = [&](std::optional<double> v) { return polled ? v : std::nullopt; };
    gauge(w, F::Up, when_polled(health.up ? 1.0 : 0.0));
    gauge(w, F::LastPoll, when_polled(static_cast<double>(health.last_poll)));
    gauge(w, F::OperationState, as_double(s.operation_state));
    gauge(w, F::MemoryUsed, s.memory_used_ratio);
    gauge(w, F::LastSefazContact, as_double(s.last_sefaz_contact));
    gauge(w, F::CertificateExpiry, as_double(s.certificate_expiry));
    gauge(w, F::Battery, as_double(s.battery));
    gauge(w, F::PendingDocuments, as_double(s.pending_documents));
    gauge(w, F::ClockOffset, health.clock_offset_seconds);
    w.family(F::Info);
    // One known value is enough for the sample; the others become empty labels. The information is
    // in the labels, so the value is a constant 1.
    if (s.serial || s.firmware || s.layout)
        w.sample(F::Info,
                 "serial=\"" + label(s.serial.value_or("")) + "\",firmware=\"" + label(s.firmware.value_or("")) +
                     "\",layout=\"" + label(s.layout.value_or("")) + "\"",
                 1);
    return w.finish();
}

}  // namespace ziduve::hub
