/*
 * Asks the device for its operational status and keeps the latest picture of it for others to
 * read. poll calls the library and hands the reply to record, which has parse_status turn the
 * fields into typed values and then updates the snapshot. The small readers ahead of parse_status
 * accept several spellings and give nullopt for what they cannot read, so one odd field does not
 * spoil the rest. One mutex guards the snapshot and the time of the next poll; the library call
 * runs outside it, so readers do not wait for the device.
 */
#include "health.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "access_key.h"
#include "device_line.h"
#include "device_time.h"
#include "reply_fields.h"
#include "ziduve.h"

namespace ziduve::hub {

namespace {

using tools::status_field;

// The result is a view into the caller's storage and must not outlive it. The casts matter:
// isspace is undefined for a negative char.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Upper case without accents, "_" and "-" as spaces: words as devices
// spell them ("MÉDIO", "Medio", "BLOQUEIO_SEFAZ") compare alike.
std::string fold(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // "É" is C3 89 in UTF-8: 89 + 40 gives C9, its Latin-1 code, and entry 9 of the table
        // below is "E". A lone Latin-1 byte C9 skips this step and reaches the same entry.
        if (c == 0xC3 && i + 1 < s.size()) {  // UTF-8 Latin-1 letters
            c = static_cast<unsigned char>(static_cast<unsigned char>(s[++i]) + 0x40);
        }
        if (c >= 0xC0) {
            static constexpr char base[] = "AAAAAAACEEEEIIIIDNOOOOO*OUUUUYPsaaaaaaaceeeeiiiidnooooo/ouuuuypy";
            c = static_cast<unsigned char>(base[c - 0xC0]);
        }
        if (c == '_' || c == '-') c = ' ';
        out += static_cast<char>(std::toupper(c));
    }
    return out;
}

std::optional<long long> digits(std::string_view s) {
    long long value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars stops at the first character it cannot use, so the test on ptr refuses "2.0"
    // whole instead of reading it as 2.
    if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || value < 0) return std::nullopt;
    return value;
}

std::optional<int> battery_level(std::string_view raw) {
    const std::string word = fold(trim(raw));
    if (word == "BAIXO" || word == "0") return 0;
    if (word == "MEDIO" || word == "1") return 1;
    if (word == "ALTO" || word == "2") return 2;
    return std::nullopt;
}

std::optional<int> operation_state(std::string_view raw) {
    const std::string word = fold(trim(raw));
    // A number above 4 is not returned here; it falls through, fails the "BLOQUE" test and ends as
    // nullopt.
    if (auto n = digits(word); n && *n <= 4) return static_cast<int>(*n);
    if (word == "DESBLOQUEADO") return 0;
    if (word.rfind("BLOQUE", 0) != 0) return std::nullopt;
    // "BLOQUEIO_SEFAZ" was folded to "BLOQUEIO SEFAZ" and gives 1. The first word found wins, and
    // a block that names none of the four is unknown rather than guessed.
    if (word.find("SEFAZ") != std::string::npos) return 1;
    if (word.find("CONTRIBUINTE") != std::string::npos) return 2;
    if (word.find("AUTONOMO") != std::string::npos) return 3;
    if (word.find("DESATIVACAO") != std::string::npos) return 4;
    return std::nullopt;
}

// "4096 MB", "3,5 GB", "26Mbytes", "1048576": the number and the unit's
// factor (0 when no unit is written).
struct Size {
    double number;
    double factor;
};

std::optional<Size> memory_size(std::string_view raw) {
    const std::string text = fold(trim(raw));
    std::size_t i = 0;
    std::string number;
    for (; i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == ',' || text[i] == '.');
         ++i)
        number += text[i] == ',' ? '.' : text[i];
    // A comma has become a point by now, so "1.234,5" holds two points and is refused: which one
    // is the decimal mark is not decided here.
    if (number.empty() || number.find('.') != number.rfind('.')) return std::nullopt;
    char *end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    // A lone "." gets this far but converts nothing, and a very long run of digits overflows to
    // infinity; both are refused.
    if (end != number.c_str() + number.size() || !std::isfinite(value)) return std::nullopt;
    const std::string unit(trim(std::string_view(text).substr(i)));
    static const std::pair<const char *, double> units[] = {{"", 0},
                                                            {"B", 1},
                                                            {"BYTES", 1},
                                                            {"K", 1024.0},
                                                            {"KB", 1024.0},
                                                            {"KBYTES", 1024.0},
                                                            {"M", 1048576.0},
                                                            {"MB", 1048576.0},
                                                            {"MBYTES", 1048576.0},
                                                            {"G", 1073741824.0},
                                                            {"GB", 1073741824.0},
                                                            {"GBYTES", 1073741824.0}};
    for (const auto &[name, factor] : units)
        if (unit == name) return Size{value, factor};
    return std::nullopt;
}

std::optional<double> memory_ratio(std::string_view used_raw, std::string_view total_raw) {
    const std::optional<Size> used = memory_size(used_raw), total = memory_size(total_raw);
    if (!used || !total) return std::nullopt;
    // A plain number beside one with a unit could be anything.
    if ((used->factor == 0) != (total->factor == 0)) return std::nullopt;
    // Two plain numbers share whatever unit they have, and it cancels out. With units, "512 MB" of
    // "4 GB" is 536870912 / 4294967296 = 0.125. The ratio is not capped at 1.
    const double u = used->number * (used->factor == 0 ? 1 : used->factor);
    const double t = total->number * (total->factor == 0 ? 1 : total->factor);
    if (t <= 0) return std::nullopt;
    return u / t;
}

std::optional<std::time_t> local_time(std::string_view raw) { return tools::device_time(raw); }

std::optional<std::string> text_field(std::string_view raw) {
    raw = trim(raw);
    if (raw.empty()) return std::nullopt;
    return std::string(raw);
}

}  // namespace

std::optional<DeviceStatus> parse_status(std::string_view reply) {
    const std::vector<std::string_view> f = tools::split_fields(reply);
    if (f.size() < 2 || trim(f[1]) != "10000") return std::nullopt;
    // A reply with fewer fields than expected reads as empty ones past its end, never out of
    // bounds.
    auto at = [&](std::size_t i) { return i < f.size() ? f[i] : std::string_view(); };
    DeviceStatus s;
    s.serial = text_field(at(status_field("NSERIE")));
    s.firmware = text_field(at(status_field("VER_SB")));
    s.layout = text_field(at(status_field("VER_LAYOUT")));
    s.operation_state = operation_state(at(status_field("ESTADO_OPERACAO")));
    s.battery = battery_level(at(status_field("NIVEL_BATERIA")));
    s.memory_used_ratio = memory_ratio(at(status_field("MT_USADA")), at(status_field("MT_TOTAL")));
    s.device_clock = local_time(at(status_field("DH_ATUAL")));
    s.last_sefaz_contact = local_time(at(status_field("DH_ULTIMA")));
    // The last day of validity (of a date and time, the day counts): the
    // certificate expires at its end.
    const std::string_view expiry = trim(at(status_field("CERT_VENCIMENTO")));
    if (expiry.size() == 14 || expiry.size() == 8)
        if (const std::optional<std::time_t> day = local_time(expiry.substr(0, 8))) {
            std::tm tm{};
            localtime_r(&*day, &tm);
            // mktime normalises the overflow: 32 December becomes 1 January. With tm_isdst at -1
            // it works out daylight saving for the new day, which may differ from the day before.
            ++tm.tm_mday;
            tm.tm_isdst = -1;
            s.certificate_expiry = std::mktime(&tm);
        }
    // A reply too short for the list fields leaves the count unknown; through at() it would look
    // like one whose fields are blank.
    if (f.size() <= status_field("LISTA_FINAL")) s.pending_documents.reset();
    else
        s.pending_documents = tools::pending_documents(at(status_field("LISTA_INICIAL")),
                                                       at(status_field("LISTA_FINAL")));
    return s;
}

// With an interval the first poll is due at once; without one, due() stays at max(), which
// DeviceLine takes as never.
HealthPoller::HealthPoller(std::chrono::milliseconds interval)
    : interval_(interval),
      next_(interval.count() > 0 ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point::max()) {}

std::chrono::steady_clock::time_point HealthPoller::due() const {
    std::lock_guard lock(mutex_);
    return next_;
}

void HealthPoller::poll(int session, const std::string &activation_code) {
    const char *reply = ConsultarStatusOperacional(session, activation_code.c_str());
    // record locks mutex_ itself, so the lock below may only be taken after it returns. The host
    // time is read once the reply is in, close to the device's own clock reading.
    record(reply, std::time(nullptr));
    std::lock_guard lock(mutex_);
    // The next one counts from the end of this one: a slow device is not
    // asked again at once.
    next_ = std::chrono::steady_clock::now() + interval_;
}

void HealthPoller::poll_soon() {
    // Without this, min() would replace max() with the present and start a poller that is switched
    // off.
    if (interval_.count() <= 0) return;
    std::lock_guard lock(mutex_);
    // An overdue poll keeps its time. Only the time moves: a thread already sleeping until an
    // earlier due() has to be woken to see it.
    next_ = std::min(next_, std::chrono::steady_clock::now());
}

void HealthPoller::record(const char *reply, std::time_t host_time) {
    const std::string text = reply ? reply : "";
    const std::optional<DeviceStatus> status = parse_status(text);
    std::lock_guard lock(mutex_);
    HealthSnapshot &h = health_;
    // One log line when the device stops answering the query, and one when
    // it answers again; not one per query.
    const bool was_ok = !h.polled || h.status_ok;
    // Before the first poll the device counts as answering, so a failed first query is logged and
    // a good one is not. was_ok must be read before the fields below change.
    if (was_ok && !status)
        std::fprintf(stderr, "%s ziduve-hub: a consulta de status do SAT falhou: %s\n", utc_now().c_str(),
                     text.empty() ? "sem resposta da biblioteca" : text.substr(0, 120).c_str());
    else if (!was_ok && status)
        std::fprintf(stderr, "%s ziduve-hub: o SAT voltou a responder à consulta de status\n", utc_now().c_str());
    h.polled = true;
    h.last_poll = host_time;
    ++h.polls;
    // Any result code is the device's answer; the library's own texts
    // ("Erro: ...") and nothing at all are not.
    h.up = !tools::result_code(text).empty();
    // A code other than 10000 leaves up true and status_ok false: the device answered, but without
    // a status.
    h.status_ok = status.has_value();
    // After a failure the last good status, clock offset and pending_since stay in the snapshot;
    // status_ok tells that they are old.
    if (!status) {
        ++h.failures;
        h.last_failure = text.substr(0, 200);
        return;
    }
    h.status = *status;
    // Cleared first, so that an unreadable clock does not leave the previous offset beside the new
    // status. Positive means the device is ahead: 12:00:30 against the host's 12:00:00 gives 30.
    h.clock_offset_seconds.reset();
    if (status->device_clock) h.clock_offset_seconds = std::difftime(*status->device_clock, host_time);
    if (status->pending_documents) {
        // The host time of the first poll that saw documents waiting, kept until a poll counts
        // none: 3 at 10:00 and 5 at 10:10 leave it at 10:00, and 0 at 10:20 clears it. An unknown
        // count changes nothing.
        if (*status->pending_documents == 0) h.pending_since.reset();
        else if (!h.pending_since) h.pending_since = host_time;
    }
}

HealthSnapshot HealthPoller::snapshot() const {
    std::lock_guard lock(mutex_);
    return health_;
}

}  // namespace ziduve::hub
