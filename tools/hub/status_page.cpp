/*
 * Turns a health snapshot and the hub's own counters into one self-contained HTML page for the
 * shop's manager. The warnings are worked out first, and both the coloured headline and the list
 * of advice are derived from them, so the two agree. Nothing is polled or stored here: each
 * function works from its arguments, with the current time passed in as now, and clock times are
 * shown in the machine's local time zone. Text placed in the page is escaped at the point where it
 * is added.
 */
#include "status_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "html_text.h"
#include "outcomes.h"

namespace ziduve::hub {

namespace {

constexpr double DAY = 86400;

using html::escape;

// localtime_r fills a local tm instead of the C library's shared one, so pages built on several
// threads do not disturb each other. The result has to fit in 64 bytes, which a new format must
// respect.
std::string local_text(std::time_t when, const char *format = "%d/%m/%Y %H:%M:%S") {
    std::tm tm{};
    localtime_r(&when, &tm);
    char text[64];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

// A call's outcome as the manager reads it.
std::string outcome_in_words(const std::string &code) {
    // The hub's own outcomes are looked up first, so their words win over the rule for the
    // device's codes below.
    if (const Outcome *hub = find_outcome(code)) return std::string(hub->in_words);
    // A five-character code ending in "000" is a success, such as "06000", and "04006" is accepted
    // as one as well. The length test keeps a longer or shorter code from passing by its ending
    // alone.
    if (code.size() == 5 && (code.ends_with("000") || code == "04006")) return "OK (" + code + ")";
    return "recusada pelo SAT (" + code + ")";
}

// The time of day for today, with the day otherwise: short enough for a
// phone's column.
std::string short_time(std::time_t when, std::time_t now) {
    // Compares the two dates as text: a call made today reads "14:05:09", one from another day
    // "12/03 14:05".
    return local_text(when, "%d/%m") == local_text(now, "%d/%m") ? local_text(when, "%H:%M:%S")
                                                                 : local_text(when, "%d/%m %H:%M");
}

// Rounds down, not to the nearest: 89.9 gives "89", so a figure is not announced before it is
// reached.
std::string whole(double value) { return std::to_string(static_cast<long long>(std::floor(value))); }

// Counts completed days: 1.9 is "1 dia", 2.0 is "2 dias" and 0.5 is "0 dias".
std::string days_text(double days) {
    const long long n = static_cast<long long>(std::floor(days));
    return n == 1 ? "1 dia" : std::to_string(n) + " dias";
}

// "há 3 min": how long ago the last poll was, at a glance.
std::string age_text(std::time_t when, std::time_t now) {
    // A poll time later than now, as after a clock change, counts as zero seconds instead of
    // giving a negative age.
    const double seconds = std::max(0.0, std::difftime(now, when));
    if (seconds < 60) return "há menos de 1 min";
    // Each unit is kept up to two of the next, so the figure stays precise and "1 h" is never
    // shown: 5400 seconds read "há 90 min", 7200 read "há 2 h" and 200000 read "há 2 dias".
    if (seconds < 2 * 3600) return "há " + whole(seconds / 60) + " min";
    if (seconds < 2 * DAY) return "há " + whole(seconds / 3600) + " h";
    return "há " + days_text(seconds / DAY);
}

// "1 aviso urgente e 2 avisos abaixo".
std::string warnings_count(const std::vector<Warning> &list) {
    // Expects a list that is not empty; with no warnings just " abaixo" would come out, so the
    // caller tests for that. A group with no members is left out: two ordinary warnings give "2
    // avisos abaixo".
    const auto urgent = std::count_if(list.begin(), list.end(), [](const Warning &w) { return w.urgent; });
    const auto other = static_cast<long>(list.size()) - urgent;
    auto count = [](long n, const char *one, const char *many) {
        return n == 1 ? std::string("1 ") + one : std::to_string(n) + " " + many;
    };
    std::string text;
    if (urgent > 0) text = count(urgent, "aviso urgente", "avisos urgentes");
    if (other > 0) text += (text.empty() ? "" : " e ") + count(other, "aviso", "avisos");
    return text + " abaixo";
}

// These names must match the classes in the page's style sheet. "ok" has no rule of its own there
// and keeps the green of ".estado".
const char *severity_class(Severity s) {
    switch (s) {
    case Severity::Waiting: return "aguardando";
    case Severity::Ok: return "ok";
    case Severity::Warning: return "atencao";
    case Severity::Critical: return "ruim";
    }
    // A value outside the enumeration gets the look of the worst state, not of a good one.
    return "ruim";
}

}  // namespace

// Tests run from the strongest reason to the weakest and the first match decides. Before the first
// poll the answer is Waiting, whatever the list holds.
Severity headline_severity(const HealthSnapshot &h, const std::vector<Warning> &list) {
    if (!h.polled) return Severity::Waiting;
    // A missing state does not count as blocked, but it cannot give Ok either: with everything
    // else fine it ends as Warning two lines on. A reported state other than 0 is critical.
    const bool blocked = h.status.operation_state.value_or(0) != 0;
    const bool urgent = std::any_of(list.begin(), list.end(), [](const Warning &w) { return w.urgent; });
    if (!h.up || !h.status_ok || blocked || urgent) return Severity::Critical;
    if (!list.empty() || !h.status.operation_state) return Severity::Warning;
    return Severity::Ok;
}

// Each check stands alone and is skipped when its value is missing, so an unknown reading raises
// no warning. The order here is the order shown within the urgent and the ordinary group. In
// recent, first is the number of calls and second the number that failed.
std::vector<Warning> warnings(const HealthSnapshot &h, std::pair<long long, long long> recent, std::time_t now) {
    using T = AlertThresholds;
    std::vector<Warning> out;
    // Without a poll the snapshot says nothing about the device, so even the "no answer" warning
    // would be premature.
    if (!h.polled) return out;
    const DeviceStatus &s = h.status;
    if (!h.up)
        out.push_back({true, "O SAT não respondeu à última consulta do hub.",
                       "Verifique se o SAT está ligado e se o cabo USB está bem encaixado; se continuar, desligue e "
                       "ligue o SAT."});
    if (s.last_sefaz_contact) {
        const double days = std::difftime(now, *s.last_sefaz_contact) / DAY;
        // The exact fraction is compared, while the text shows whole days: 11.7 days are tested as
        // 11.7 and read "11 dias".
        if (days > T::SEFAZ_WARNING_DAYS)
            out.push_back({days > T::SEFAZ_CRITICAL_DAYS,
                           "O SAT está sem comunicação com a SEFAZ há " + days_text(days) + " (último contato em " +
                               local_text(*s.last_sefaz_contact) + ").",
                           "Verifique o cabo de rede e a internet do SAT. Com " + whole(T::SEFAZ_BLOCK_DAYS) +
                               " dias sem comunicação o SAT se bloqueia e a loja para de vender."});
    }
    if (s.certificate_expiry) {
        // Time left, so it turns negative once the certificate has expired.
        const double days = std::difftime(*s.certificate_expiry, now) / DAY;
        if (days < T::CERTIFICATE_DAYS) {
            // The expiry is the end of the last valid day: that day is shown.
            const std::string last_day = local_text(*s.certificate_expiry - 1, "%d/%m/%Y");
            // The wording follows the time left: -0.5 days is expired, 0.4 is "hoje" and 5.4 is "5
            // dias". Testing for below 1 before counting keeps "0 dias" out of the text.
            out.push_back({days < T::CERTIFICATE_URGENT_DAYS,
                           days < 0   ? "O certificado digital do SAT venceu em " + last_day + "."
                           : days < 1 ? "O certificado digital do SAT vence hoje (" + last_day + ")."
                                      : "O certificado digital do SAT vence em " + days_text(days) +
                                            " (último dia de validade: " + last_day + ").",
                           "Providencie a renovação do certificado com o contador ou o suporte do SAT."});
        }
    }
    // The ratio is a fraction of one and becomes a percentage just for the text: 0.875 is shown as
    // 87 %.
    if (s.memory_used_ratio && *s.memory_used_ratio > T::MEMORY_RATIO)
        out.push_back({*s.memory_used_ratio > T::MEMORY_URGENT_RATIO,
                       "A memória do SAT está " + whole(*s.memory_used_ratio * 100) + " % ocupada.",
                       "Verifique se o SAT está transmitindo os cupons à SEFAZ e chame o suporte técnico."});
    // Relies on the battery levels being ordered from low to high. The urgent mark and the word
    // "baixa" use the same limit, so they change together.
    if (s.battery && *s.battery < T::BATTERY_HIGH)
        out.push_back({*s.battery < T::BATTERY_URGENT,
                       std::string("A bateria do SAT está ") + (*s.battery < T::BATTERY_URGENT ? "baixa." : "média."),
                       "Chame o suporte técnico para trocar a bateria do SAT."});
    if (h.pending_since && std::difftime(now, *h.pending_since) > T::PENDING_DAYS * DAY)
        out.push_back({false, "Há cupons pendentes de transmissão há mais de um dia.",
                       "Verifique a internet do SAT; os cupons são transmitidos quando ele fala com a SEFAZ."});
    // The sign gives the direction, positive meaning that the device is ahead of the hub; the size
    // is tested and shown without it. An offset of -400 seconds reads "6 minutos atrasado" if it
    // is over the limit.
    if (h.clock_offset_seconds && std::fabs(*h.clock_offset_seconds) > T::CLOCK_SECONDS)
        out.push_back({false,
                       "O relógio do SAT está " + whole(std::fabs(*h.clock_offset_seconds) / 60) + " minutos " +
                           (*h.clock_offset_seconds > 0 ? "adiantado" : "atrasado") + " em relação ao do hub.",
                       "Confira a hora do computador do hub; o SAT acerta o relógio quando fala com a SEFAZ."});
    // The test for at least one call comes first and prevents a division by zero. With 20 calls
    // and 3 failures the ratio compared is 0.15.
    if (recent.first > 0 && static_cast<double>(recent.second) / static_cast<double>(recent.first) > T::HUB_ERROR_RATIO)
        out.push_back({false,
                       std::to_string(recent.second) + " de " + std::to_string(recent.first) +
                           " chamadas dos caixas falharam nos últimos " + std::to_string(T::HUB_ERROR_MINUTES) +
                           " minutos.",
                       "Veja o registro do hub (journalctl -u ziduve-hub) e a ligação do SAT."});
    return out;
}

// Follows the same order as headline_severity: no poll, no answer, refused status, then the
// reported state. An earlier failure therefore hides the operation state. A code outside 0 to 4
// gets the same words as a missing one.
std::string state_in_words(const HealthSnapshot &h) {
    if (!h.polled) return "Aguardando a primeira consulta ao SAT";
    if (!h.up) return "Sem resposta do SAT";
    if (!h.status_ok) return "O SAT recusou a consulta de status (confira o código de ativação do hub)";
    if (!h.status.operation_state) return "Estado de operação não informado pelo SAT";
    switch (*h.status.operation_state) {
    case 0: return "Em operação";
    case 1: return "Bloqueado pela SEFAZ";
    case 2: return "Bloqueado pelo contribuinte";
    case 3: return "Bloqueado automaticamente (falta de comunicação com a SEFAZ)";
    case 4: return "Bloqueado para desativação";
    }
    return "Estado de operação não informado pelo SAT";
}

std::string render_status_page(const StatusPage &p) {
    // A copy of the findings about the device, to which the page adds its own warning before
    // anything is derived from it.
    std::vector<Warning> list = warnings(p.health, p.recent_calls_and_errors, p.now);
    // Written within moments as a rule: pending on the page means the writes fail.
    if (p.archive_pending > 0)
        list.insert(list.begin(),
                    Warning{true,
                            std::to_string(p.archive_pending) +
                                " documento(s) fiscal(is) ainda não gravado(s) no arquivo de CF-e (o diário do hub os "
                                "guarda).",
                            "Verifique o espaço livre e as permissões da pasta do arquivo de CF-e; o hub tenta gravar "
                            "de novo a cada venda e a cada 30 segundos."});
    // The styles are inline, so the page needs no second request, and it reloads itself every 60
    // seconds.
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"pt-BR\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<meta http-equiv=\"refresh\" content=\"60\">\n<title>SAT da loja</title>\n<style>\n"
        "body{font-family:system-ui,sans-serif;margin:0;padding:1rem;max-width:40rem;color:#222;background:#fafafa}\n"
        "h1{font-size:1.4rem;margin:0 0 .5rem}h2{font-size:1.1rem;margin:1.5rem 0 .5rem}\n"
        ".estado{font-size:1.3rem;font-weight:bold;padding:.75rem;border-radius:.5rem;background:#e3f4e3}\n"
        ".estado.ruim{background:#fde2e2;border-left:.4rem solid #c62828}\n"
        ".estado.atencao{background:#fff8e1;border-left:.4rem solid #e0a800}\n.estado.aguardando{background:#eee}\n"
        ".aviso{border-left:.4rem solid #e0a800;background:#fff8e1;padding:.5rem .75rem;margin:.5rem 0}\n"
        ".aviso.urgente{border-color:#c62828;background:#fdecea}\n.aviso p{margin:.25rem 0}\n"
        "table{border-collapse:collapse;width:100%;font-size:.9rem}\n"
        "td,th{text-align:left;padding:.3rem .25rem;border-bottom:1px solid #ddd}td.metodo{overflow-wrap:anywhere}\n"
        "</style>\n</head>\n<body>\n<h1>SAT da loja</h1>\n";
    const Severity severity = headline_severity(p.health, list);
    const std::string state = state_in_words(p.health) + (list.empty() ? "" : " — " + warnings_count(list));
    html += "<p id=\"estado\" class=\"estado " + std::string(severity_class(severity)) + "\">" + escape(state) +
            "</p>\n";
    std::string last_poll = "ainda não houve";
    // The time and age of the poll are given even when it failed, followed by the reason if one
    // was recorded.
    if (p.health.polled)
        last_poll = local_text(p.health.last_poll) + " (" + age_text(p.health.last_poll, p.now) + "), " +
                    (p.health.status_ok ? std::string("o SAT respondeu")
                                        : "sem resposta de status" +
                                              (p.health.last_failure.empty() ? "" : ": " + p.health.last_failure));
    html += "<p id=\"ultima-consulta\">Última consulta ao SAT: " + escape(last_poll) + "</p>\n";
    // The worst first: urgent warnings above the others.
    std::vector<Warning> ordered = list;
    // The stable form keeps the original order inside each group; a plain partition could shuffle
    // the warnings between reloads.
    std::stable_partition(ordered.begin(), ordered.end(), [](const Warning &w) { return w.urgent; });
    html += "<section id=\"avisos\">\n";
    if (ordered.empty()) html += "<p>Nenhum aviso.</p>\n";
    for (const Warning &w : ordered)
        html += "<div class=\"aviso" + std::string(w.urgent ? " urgente" : "") + "\"><p><strong>" + escape(w.what) +
                "</strong></p><p>O que fazer: " + escape(w.to_do) + "</p></div>\n";
    html += "</section>\n<h2>Hub</h2>\n<ul>\n";
    // The serial number is optional, and its line is left out until the device has reported one.
    if (p.health.status.serial) html += "<li>Número de série do SAT: " + escape(*p.health.status.serial) + "</li>\n";
    html += "<li>Chamadas na fila do SAT: " + std::to_string(p.queue_depth) + "</li>\n</ul>\n";
    html += "<h2>Caixas</h2>\n";
    if (p.last_calls.empty()) html += "<p>Nenhum caixa chamou o hub desde que ele foi iniciado.</p>\n";
    else {
        html +=
            "<table id=\"caixas\">\n<tr><th>Caixa</th><th>Última chamada</th><th>Resultado</th><th>Hora</th></tr>\n";
        // The method and the outcome are text and are escaped; the checkout is a number and needs
        // no escaping. Times are measured against p.now, the same moment used for the warnings.
        for (const auto &[checkout, call] : p.last_calls)
            html += "<tr><td>" + std::to_string(checkout) + "</td><td class=\"metodo\">" + escape(call.method) +
                    "</td><td>" + escape(outcome_in_words(call.code)) + "</td><td>" +
                    escape(short_time(call.when, p.now)) + "</td></tr>\n";
        html += "</table>\n";
    }
    html += "</body>\n</html>\n";
    return html;
}

}  // namespace ziduve::hub
