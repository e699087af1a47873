#include "metrics.h"

#include <charconv>
#include <cmath>

#include "outcomes.h"

namespace ziduve::hub {

namespace {

constexpr auto RECENT = std::chrono::minutes(10);

void forget_old(std::deque<std::pair<std::chrono::steady_clock::time_point, bool>> &recent) {
    const auto now = std::chrono::steady_clock::now();
    while (!recent.empty() && now - recent.front().first > RECENT) recent.pop_front();
}

std::string number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char text[64];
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
    void family(const std::string &name, const char *type, const char *help) {
        std::string family = name;
        if (open_metrics_ && std::string_view(type) == "counter" && family.ends_with("_total"))
            family.resize(family.size() - 6);
        // An info family: OpenMetrics' own type; a gauge of 1 in the text format.
        if (std::string_view(type) == "info") {
            if (open_metrics_) family.resize(family.size() - 5);
            else type = "gauge";
        }
        out_ += "# HELP " + family + " " + help + "\n# TYPE " + family + " " + type + "\n";
    }
    void sample(const std::string &name, const std::string &labels, double value) {
        out_ += name;
        if (!labels.empty()) out_ += "{" + labels + "}";
        out_ += " " + number(value) + "\n";
    }
    std::string finish() {
        if (open_metrics_) out_ += "# EOF\n";
        return std::move(out_);
    }

private:
    bool open_metrics_;
    std::string out_;
};

void gauge(Writer &w, const std::string &name, const char *help, const std::optional<double> &value) {
    w.family(name, "gauge", help);
    if (value) w.sample(name, "", *value);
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
    for (std::size_t i = 0; i < BUCKETS.size(); ++i)
        if (took.count() <= BUCKETS[i]) ++h.buckets[i];
    ++h.count;
    h.sum += took.count();
    if (recovered) ++counts_.recovered[name];
    last_[checkout] = LastCall{name, code, std::time(nullptr)};
    recent_.emplace_back(std::chrono::steady_clock::now(), is_hub_error(code));
    forget_old(recent_);
}

std::map<int, LastCall> CallMetrics::last_calls() const {
    std::lock_guard lock(mutex_);
    return last_;
}

std::pair<long long, long long> CallMetrics::recent_errors() const {
    std::lock_guard lock(mutex_);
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
    return accept.find("application/openmetrics-text") != std::string::npos ? ExpositionFormat::OpenMetrics
                                                                            : ExpositionFormat::Prometheus;
}

const char *content_type(ExpositionFormat format) {
    return format == ExpositionFormat::OpenMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                                   : "text/plain; version=0.0.4; charset=utf-8";
}

std::string render_metrics(ExpositionFormat format, const CallMetrics::Counts &counts, const HubGauges &gauges,
                           const HealthSnapshot &health) {
    Writer w(format);
    w.family("ziduve_hub_calls_total", "counter", "Chamadas atendidas pelo hub, por metodo e codigo de resultado.");
    for (const auto &[key, value] : counts.calls)
        w.sample("ziduve_hub_calls_total", "method=\"" + label(key.first) + "\",code=\"" + label(key.second) + "\"",
                 static_cast<double>(value));

    w.family("ziduve_hub_call_duration_seconds", "histogram", "Tempo da chegada a resposta de cada chamada.");
    for (const auto &[method, h] : counts.durations) {
        const std::string m = "method=\"" + label(method) + "\"";
        for (std::size_t i = 0; i < CallMetrics::BUCKETS.size(); ++i)
            w.sample("ziduve_hub_call_duration_seconds_bucket", m + ",le=\"" + number(CallMetrics::BUCKETS[i]) + "\"",
                     static_cast<double>(h.buckets[i]));
        w.sample("ziduve_hub_call_duration_seconds_bucket", m + ",le=\"+Inf\"", static_cast<double>(h.count));
        w.sample("ziduve_hub_call_duration_seconds_sum", m, h.sum);
        w.sample("ziduve_hub_call_duration_seconds_count", m, static_cast<double>(h.count));
    }

    w.family("ziduve_hub_recovered_total", "counter", "Respostas perdidas que o hub recuperou do SAT, por metodo.");
    for (const auto &[method, value] : counts.recovered)
        w.sample("ziduve_hub_recovered_total", "method=\"" + label(method) + "\"", static_cast<double>(value));
    gauge(w, "ziduve_hub_queue_depth", "Chamadas esperando pelo SAT.", static_cast<double>(gauges.queue_depth));
    gauge(w, "ziduve_hub_journal_bytes", "Tamanho do diario em disco.", static_cast<double>(gauges.journal_bytes));
    gauge(w, "ziduve_hub_archive_pending",
          "Documentos fiscais (CF-e, cancelamentos) guardados so no diario, ainda sem arquivo no arquivo de CF-e.",
          static_cast<double>(gauges.archive_pending));
    w.family("ziduve_hub_archive_failures_total", "counter",
             "Gravacoes de documentos no arquivo de CF-e que falharam (cada tentativa).");
    w.sample("ziduve_hub_archive_failures_total", "", static_cast<double>(gauges.archive_failures));

    w.family("ziduve_sat_polls_total", "counter", "Consultas de status feitas pelo hub.");
    w.sample("ziduve_sat_polls_total", "", static_cast<double>(health.polls));
    w.family("ziduve_sat_poll_failures_total", "counter", "Consultas de status sem resposta 10000 do SAT.");
    w.sample("ziduve_sat_poll_failures_total", "", static_cast<double>(health.failures));

    const DeviceStatus &s = health.status;
    const bool polled = health.polled;
    auto when_polled = [&](std::optional<double> v) { return polled ? v : std::nullopt; };
    gauge(w, "ziduve_sat_up", "1 quando a ultima consulta de status teve resposta do SAT.",
          when_polled(health.up ? 1.0 : 0.0));
    gauge(w, "ziduve_sat_last_poll_timestamp_seconds", "Hora da ultima consulta de status.",
          when_polled(static_cast<double>(health.last_poll)));
    gauge(w, "ziduve_sat_operation_state",
          "ESTADO_OPERACAO: 0 desbloqueado, 1 bloqueio SEFAZ, 2 bloqueio do contribuinte, 3 bloqueio autonomo, "
          "4 bloqueio para desativacao.",
          as_double(s.operation_state));
    gauge(w, "ziduve_sat_memory_used_ratio", "MT_USADA sobre MT_TOTAL.", s.memory_used_ratio);
    gauge(w, "ziduve_sat_last_sefaz_contact_timestamp_seconds", "DH_ULTIMA: ultimo contato com a SEFAZ.",
          as_double(s.last_sefaz_contact));
    gauge(w, "ziduve_sat_certificate_expiry_timestamp_seconds", "CERT_VENCIMENTO: fim do ultimo dia de validade.",
          as_double(s.certificate_expiry));
    gauge(w, "ziduve_sat_battery_level", "NIVEL_BATERIA: 0 baixo, 1 medio, 2 alto.", as_double(s.battery));
    gauge(w, "ziduve_sat_pending_documents", "CF-e pendentes de transmissao (LISTA_INICIAL a LISTA_FINAL).",
          as_double(s.pending_documents));
    gauge(w, "ziduve_sat_clock_offset_seconds", "DH_ATUAL menos a hora do hub.", health.clock_offset_seconds);
    w.family("ziduve_sat_info", "info", "Numero de serie, versao do software basico e do leiaute do SAT.");
    if (s.serial || s.firmware || s.layout)
        w.sample("ziduve_sat_info",
                 "serial=\"" + label(s.serial.value_or("")) + "\",firmware=\"" + label(s.firmware.value_or("")) +
                     "\",layout=\"" + label(s.layout.value_or("")) + "\"",
                 1);
    return w.finish();
}

}  // namespace ziduve::hub
