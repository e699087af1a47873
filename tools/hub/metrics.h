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

// The families of /metrics, in the order written: what a scraper and the
// alert rules (packaging/prometheus/ziduve-alerts.yml) read.
enum class Family {
    Calls,
    CallDuration,
    Recovered,
    QueueDepth,
    JournalBytes,
    ArchivePending,
    ArchiveFailures,
    Polls,
    PollFailures,
    Up,
    LastPoll,
    OperationState,
    MemoryUsed,
    LastSefazContact,
    CertificateExpiry,
    Battery,
    PendingDocuments,
    ClockOffset,
    Info,
};

struct FamilyDescriptor {
    Family family;
    std::string_view name;  // a counter's with "_total", an info's with "_info"
    std::string_view type;  // counter, gauge, histogram, info
    std::string_view help;  // ASCII: some scrapers mangle the rest
};

inline constexpr std::array<FamilyDescriptor, 19> FAMILIES{{
    {Family::Calls, "ziduve_hub_calls_total", "counter",
     "Chamadas atendidas pelo hub, por metodo e codigo de resultado."},
    {Family::CallDuration, "ziduve_hub_call_duration_seconds", "histogram",
     "Tempo da chegada a resposta de cada chamada."},
    {Family::Recovered, "ziduve_hub_recovered_total", "counter",
     "Respostas perdidas que o hub recuperou do SAT, por metodo."},
    {Family::QueueDepth, "ziduve_hub_queue_depth", "gauge", "Chamadas esperando pelo SAT."},
    {Family::JournalBytes, "ziduve_hub_journal_bytes", "gauge", "Tamanho do diario em disco."},
    {Family::ArchivePending, "ziduve_hub_archive_pending", "gauge",
     "Documentos fiscais (CF-e, cancelamentos) guardados so no diario, ainda sem arquivo no arquivo de CF-e."},
    {Family::ArchiveFailures, "ziduve_hub_archive_failures_total", "counter",
     "Gravacoes de documentos no arquivo de CF-e que falharam (cada tentativa)."},
    {Family::Polls, "ziduve_sat_polls_total", "counter", "Consultas de status feitas pelo hub."},
    {Family::PollFailures, "ziduve_sat_poll_failures_total", "counter",
     "Consultas de status sem resposta 10000 do SAT."},
    {Family::Up, "ziduve_sat_up", "gauge", "1 quando a ultima consulta de status teve resposta do SAT."},
    {Family::LastPoll, "ziduve_sat_last_poll_timestamp_seconds", "gauge", "Hora da ultima consulta de status."},
    {Family::OperationState, "ziduve_sat_operation_state", "gauge",
     "ESTADO_OPERACAO: 0 desbloqueado, 1 bloqueio SEFAZ, 2 bloqueio do contribuinte, 3 bloqueio autonomo, "
     "4 bloqueio para desativacao."},
    {Family::MemoryUsed, "ziduve_sat_memory_used_ratio", "gauge", "MT_USADA sobre MT_TOTAL."},
    {Family::LastSefazContact, "ziduve_sat_last_sefaz_contact_timestamp_seconds", "gauge",
     "DH_ULTIMA: ultimo contato com a SEFAZ."},
    {Family::CertificateExpiry, "ziduve_sat_certificate_expiry_timestamp_seconds", "gauge",
     "CERT_VENCIMENTO: fim do ultimo dia de validade."},
    {Family::Battery, "ziduve_sat_battery_level", "gauge", "NIVEL_BATERIA: 0 baixo, 1 medio, 2 alto."},
    {Family::PendingDocuments, "ziduve_sat_pending_documents", "gauge",
     "CF-e pendentes de transmissao (LISTA_INICIAL a LISTA_FINAL)."},
    {Family::ClockOffset, "ziduve_sat_clock_offset_seconds", "gauge", "DH_ATUAL menos a hora do hub."},
    {Family::Info, "ziduve_sat_info", "info", "Numero de serie, versao do software basico e do leiaute do SAT."},
}};

constexpr bool families_in_order() {
    for (std::size_t i = 0; i < FAMILIES.size(); ++i)
        if (static_cast<std::size_t>(FAMILIES[i].family) != i) return false;
    return true;
}
static_assert(families_in_order(), "FAMILIES follows Family row by row");

constexpr const FamilyDescriptor &descriptor(Family family) { return FAMILIES[static_cast<std::size_t>(family)]; }

enum class ExpositionFormat { Prometheus, OpenMetrics };

// The format an Accept header asks for.
ExpositionFormat format_for(const std::string &accept);
const char *content_type(ExpositionFormat format);

std::string render_metrics(ExpositionFormat format, const CallMetrics::Counts &counts, const HubGauges &gauges,
                           const HealthSnapshot &health);

}  // namespace ziduve::hub
