// The status reply as devices write it: numbers as text, empty fields, the
// state as a number or a word. What does not parse is missing, never guessed.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <map>

#include "health.h"
#include "local_time.h"
#include "metrics.h"
#include "status_page.h"
#include "test_constants.h"

namespace ziduve::test {
namespace {

using hub::DeviceStatus;
using hub::parse_status;

// A 10000 reply with the emulator's usual values, some fields replaced.
std::string reply_with(const std::map<std::string, std::string> &changes) {
    // The loop below writes the values in this order and the parser finds them by place, so a name
    // moved or left out here would shift each field after it.
    static const char *names[] = {"NSERIE",          "TIPO_LAN",        "LAN_IP",         "LAN_MAC",    "LAN_MASK",
                                  "LAN_GW",          "LAN_DNS_1",       "LAN_DNS_2",      "STATUS_LAN", "NIVEL_BATERIA",
                                  "MT_TOTAL",        "MT_USADA",        "DH_ATUAL",       "VER_SB",     "VER_LAYOUT",
                                  "ULTIMO_CF_E_SAT", "LISTA_INICIAL",   "LISTA_FINAL",    "DH_CFe",     "DH_ULTIMA",
                                  "CERT_EMISSAO",    "CERT_VENCIMENTO", "ESTADO_OPERACAO"};
    // Fields with no value here, such as LAN_IP and LISTA_INICIAL, still go out, as empty text:
    // v[name] in the loop makes an empty entry for a name it lacks, which keeps the later fields
    // in place.
    std::map<std::string, std::string> v = {
        {"NSERIE", DEVICE_SERIAL},       {"TIPO_LAN", "DHCP"},    {"NIVEL_BATERIA", "ALTO"},
        {"MT_TOTAL", "4096 MB"},         {"MT_USADA", "1024 MB"}, {"DH_ATUAL", "20261226101500"},
        {"VER_SB", "01.00.00"},          {"VER_LAYOUT", "00.08"}, {"DH_ULTIMA", "20261220083000"},
        {"CERT_VENCIMENTO", "20300131"}, {"ESTADO_OPERACAO", "0"}};
    // A change replaces a default or fills an empty field. A name that is not in the list above is
    // stored but never written, so a misspelt field would leave the usual reply untouched.
    for (const auto &[name, value] : changes) v[name] = value;
    // The head ends in two bars and each value brings its own bar in front, so NSERIE is field 5
    // counting from 0: session, code, message, two empty fields, then the serial.
    std::string text = "123456|10000|Resposta com Sucesso||";
    for (const char *name : names) text += "|" + v[name];
    return text;
}

// Access keys: cUF AAMM CNPJ mod serie nCF cNF cDV; only nCF counts here.
std::string key_numbered(int number) {
    // Room for six digits and the closing zero byte. The padding keeps the key at 44 digits, 31
    // before the number and 7 after it: 7 becomes 000007. A number above 999999 would lengthen the
    // key and move its last digits.
    char ncf[8];
    std::snprintf(ncf, sizeof ncf, "%06d", number);
    return "3526121122233300018159900004019" + std::string(ncf) + "1234561";
}

TEST(HubHealthParsing, TheUsualReplyGivesEveryField) {
    const std::optional<DeviceStatus> s = parse_status(reply_with({}));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->serial, DEVICE_SERIAL);
    EXPECT_EQ(s->firmware, "01.00.00");
    EXPECT_EQ(s->layout, "00.08");
    EXPECT_EQ(s->operation_state, 0);
    EXPECT_EQ(s->battery, 2);
    // 1024 MB used of 4096 MB in total.
    EXPECT_DOUBLE_EQ(*s->memory_used_ratio, 0.25);
    EXPECT_EQ(s->device_clock, local_time(2026, 12, 26, 10, 15, 0));
    EXPECT_EQ(s->last_sefaz_contact, local_time(2026, 12, 20, 8, 30, 0));
    // The device gives the last valid day, 31 January 2030; the status holds the midnight that
    // ends it, so code that compares against it treats the value as the first moment of
    // invalidity.
    EXPECT_EQ(s->certificate_expiry, local_time(2030, 2, 1)) << "valid through its last day";
    // Both list fields are present and empty, which counts as zero. A list with only one end, or a
    // reply cut off before the lists, gives no value instead.
    EXPECT_EQ(s->pending_documents, 0) << "no list: nothing pending";
}

// Each case changes one field of the usual reply and looks only at the member that field feeds.
TEST(HubHealthParsing, EachFieldAsDevicesWriteIt) {
    struct Case {
        std::string field, value;
        std::function<bool(const DeviceStatus &)> holds;
    };
    // State words match in either case and with a space or an underscore; an unknown word or
    // number leaves the member empty. Memory is compared after its units are converted: 3,5 GB is
    // 3.5 * 1024 = 3584 MB, and 3584 / 4096 = 0.875. A total of 0 MB gives no ratio, since there
    // is nothing to divide by. The expiry may carry a time of day, and still becomes the midnight
    // after that day.
    const std::vector<Case> cases = {
        {"ESTADO_OPERACAO", "DESBLOQUEADO", [](auto &s) { return s.operation_state == 0; }},
        {"ESTADO_OPERACAO", "BLOQUEIO_SEFAZ", [](auto &s) { return s.operation_state == 1; }},
        {"ESTADO_OPERACAO", "Bloqueio Contribuinte", [](auto &s) { return s.operation_state == 2; }},
        {"ESTADO_OPERACAO", "BLOQUEIO AUTÔNOMO", [](auto &s) { return s.operation_state == 3; }},
        {"ESTADO_OPERACAO", " 4 ", [](auto &s) { return s.operation_state == 4; }},
        {"ESTADO_OPERACAO", "7", [](auto &s) { return !s.operation_state; }},
        {"ESTADO_OPERACAO", "", [](auto &s) { return !s.operation_state; }},
        {"NIVEL_BATERIA", "MÉDIO", [](auto &s) { return s.battery == 1; }},
        {"NIVEL_BATERIA", "baixo", [](auto &s) { return s.battery == 0; }},
        {"NIVEL_BATERIA", "CHEIA", [](auto &s) { return !s.battery; }},
        {"MT_USADA", "3,5 GB",
         [](auto &s) { return s.memory_used_ratio && std::fabs(*s.memory_used_ratio - 0.875) < 1e-9; }},
        {"MT_USADA", "512Mbytes", [](auto &s) { return s.memory_used_ratio == 0.125; }},
        {"MT_USADA", "1024", [](auto &s) { return !s.memory_used_ratio; }},  // a unit on one side only
        {"MT_USADA", "muito", [](auto &s) { return !s.memory_used_ratio; }},
        {"MT_TOTAL", "0 MB", [](auto &s) { return !s.memory_used_ratio; }},
        {"DH_ULTIMA", "20260231120000", [](auto &s) { return !s.last_sefaz_contact; }},  // no such day
        {"DH_ULTIMA", "2026-12-20", [](auto &s) { return !s.last_sefaz_contact; }},
        {"DH_ULTIMA", "", [](auto &s) { return !s.last_sefaz_contact; }},
        {"DH_ATUAL", "202612261015", [](auto &s) { return !s.device_clock; }},
        {"CERT_VENCIMENTO", "20301231235959", [](auto &s) { return s.certificate_expiry == local_time(2031, 1, 1); }},
        {"CERT_VENCIMENTO", "31/01/2030", [](auto &s) { return !s.certificate_expiry; }},
        {"NSERIE", "  ", [](auto &s) { return !s.serial; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field + "=" + c.value);
        const std::optional<DeviceStatus> s = parse_status(reply_with({{c.field, c.value}}));
        // One field that does not parse must not cost the whole reply. The check also guards the
        // dereference below, and as an ASSERT it ends the test at the first case that fails it.
        ASSERT_TRUE(s);
        EXPECT_TRUE(c.holds(*s));
    }
}

TEST(HubHealthParsing, PendingDocumentsCountFromTheFirstToTheLastKey) {
    struct Case {
        std::string first, last;
        std::optional<long long> pending;
    };
    // Both ends count, so 41 to 45 is 5 and 7 to 7 is 1. From 999998 to 2 the documents are
    // 999998, 999999, 1 and 2, which makes 4: 0 is not a number in the sequence. The CFe prefix is
    // optional, and a missing or malformed end gives no count rather than a wrong one.
    const std::vector<Case> cases = {
        {key_numbered(41), key_numbered(45), 5},    {"CFe" + key_numbered(7), "CFe" + key_numbered(7), 1},
        {key_numbered(999998), key_numbered(2), 4},  // the numbering starts again
        {key_numbered(41), "", std::nullopt},       {"CFe123", key_numbered(45), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first + " .. " + c.last);
        const std::optional<DeviceStatus> s = parse_status(
            reply_with({{"LISTA_INICIAL", c.first}, {"LISTA_FINAL", c.last}}));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->pending_documents, c.pending);
    }
}

TEST(HubHealthParsing, RefusalsShortRepliesAndLibraryTextsAreNoStatus) {
    // A well-formed reply with another code than 10000 is no status either, even though its fields
    // split normally.
    EXPECT_FALSE(parse_status("123456|10001|Código de ativação inválido||"));
    EXPECT_FALSE(parse_status("Erro: tempo de resposta esgotado"));
    EXPECT_FALSE(parse_status(""));
    // A reply cut short keeps what it has and misses the rest.
    const std::optional<DeviceStatus> s = parse_status(std::string("1|10000|Resposta com Sucesso|||") + DEVICE_SERIAL +
                                                       "|DHCP");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->serial, DEVICE_SERIAL);
    EXPECT_FALSE(s->operation_state);
    // Missing, not 0: the reply ends before the list fields, so nothing is known about pending
    // documents.
    EXPECT_FALSE(s->pending_documents);
}

// One good poll is followed by two failed ones, ten minutes apart, and the snapshot is read at the
// end: the counters and the last poll's time move with each record, the device's values stay those
// of the good poll.
TEST(HubHealthPoller, AFailedPollIsCountedAndKeepsWhatWasKnown) {
    hub::HealthPoller poller(std::chrono::minutes(10));
    EXPECT_LE(poller.due(), std::chrono::steady_clock::now()) << "the first poll is due at start";
    const std::time_t at = local_time(2026, 12, 26, 10, 14, 0);
    poller.record(reply_with({{"LISTA_INICIAL", key_numbered(3)}, {"LISTA_FINAL", key_numbered(4)}}).c_str(), at);
    poller.record("Erro: tempo de resposta esgotado", at + 600);
    // A null reply counts as a failed poll, the same as a library error text.
    poller.record(nullptr, at + 1200);
    const hub::HealthSnapshot h = poller.snapshot();
    EXPECT_EQ(h.polls, 3);
    EXPECT_EQ(h.failures, 2);
    EXPECT_FALSE(h.up);
    EXPECT_EQ(h.last_poll, at + 1200);
    EXPECT_EQ(h.status.serial, DEVICE_SERIAL);
    // The offset is device time minus host time, positive when the device is ahead. It stays as
    // measured at the good poll; the later failures bring no device clock to compare.
    EXPECT_EQ(h.clock_offset_seconds, 60.0) << "DH_ATUAL 10:15:00 against the host's 10:14:00";
    // The time of the poll that first showed pending documents, which the failed polls neither
    // clear nor move forward.
    EXPECT_EQ(h.pending_since, at);

    // An interval of zero turns polling off: the due time is one that never comes.
    hub::HealthPoller off(std::chrono::milliseconds(0));
    EXPECT_EQ(off.due(), std::chrono::steady_clock::time_point::max());
}

// A device that answered its last poll with the emulator's usual values,
// in touch with the SEFAZ an hour before now and on the hub's time.
hub::HealthSnapshot healthy_at(std::time_t now) {
    hub::HealthSnapshot healthy;
    healthy.polled = healthy.up = healthy.status_ok = true;
    healthy.status = *parse_status(reply_with({}));
    // The usual reply's contact, 20 December 08:30, is over six days before the noon of 26
    // December that the tests use as now, and would raise a warning of its own.
    healthy.status.last_sefaz_contact = now - 3600;
    healthy.clock_offset_seconds = 0;
    return healthy;
}

// The page's warnings follow the alert rules: each appears past its
// threshold and not at it.
TEST(HubStatusWarnings, EachAppearsPastItsThresholdOnly) {
    const std::time_t now = local_time(2026, 12, 26, 12);
    const hub::HealthSnapshot healthy = healthy_at(now);
    // The cases below expect either no warning or exactly one, which holds only if the starting
    // snapshot raises none.
    ASSERT_TRUE(hub::warnings(healthy, {100, 0}, now).empty());

    constexpr long DAY = 86400;
    struct Case {
        std::string what;
        std::function<void(hub::HealthSnapshot &)> change;
        std::pair<long long, long long> calls_and_errors;
        std::string warning;  // empty: none
    };
    // Cases come in pairs around a threshold where there is one. Expiry is the end of validity, so
    // the page shows the day before a midnight value: midnight of 25 December reads as expired on
    // 24/12/2026. The offset is negative when the device is behind, so -360 seconds is 6 minutes
    // late. Empty braces mean 0 calls and 0 errors, which must raise no warning about failing
    // calls.
    const std::vector<Case> cases = {
        {"no answer", [](auto &h) { h.up = false; }, {}, "não respondeu"},
        {"5 days without contact", [&](auto &h) { h.status.last_sefaz_contact = now - 5 * DAY; }, {}, ""},
        {"6 days without contact", [&](auto &h) { h.status.last_sefaz_contact = now - 6 * DAY; }, {}, "há 6 dias"},
        {"certificate in 61 days", [&](auto &h) { h.status.certificate_expiry = now + 61 * DAY; }, {}, ""},
        {"certificate in 59 days",
         [&](auto &h) { h.status.certificate_expiry = now + 59 * DAY + 60; },
         {},
         "vence em 59 dias (último dia de validade: 23/02/2027)"},
        {"certificate expired",
         [](auto &h) { h.status.certificate_expiry = local_time(2026, 12, 25); },
         {},
         "venceu em 24/12/2026"},
        {"memory at 80 %", [](auto &h) { h.status.memory_used_ratio = 0.8; }, {}, ""},
        {"memory at 85 %", [](auto &h) { h.status.memory_used_ratio = 0.85; }, {}, "85 % ocupada"},
        {"battery medium", [](auto &h) { h.status.battery = 1; }, {}, "bateria do SAT está média"},
        {"pending for 23 hours", [&](auto &h) { h.pending_since = now - 23 * 3600; }, {}, ""},
        {"pending for 25 hours", [&](auto &h) { h.pending_since = now - 25 * 3600; }, {}, "mais de um dia"},
        {"clock 5 minutes off", [](auto &h) { h.clock_offset_seconds = -300; }, {}, ""},
        {"clock 6 minutes behind", [](auto &h) { h.clock_offset_seconds = -360; }, {}, "6 minutos atrasado"},
        {"5 % of calls failing", [](auto &) {}, {100, 5}, ""},
        {"6 % of calls failing", [](auto &) {}, {100, 6}, "6 de 100 chamadas"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hub::HealthSnapshot h = healthy;
        c.change(h);
        const std::vector<hub::Warning> list = hub::warnings(h, c.calls_and_errors, now);
        if (c.warning.empty()) {
            // The message is built only when the check fails, that is when the list has an entry,
            // so front() is not reached on an empty list.
            EXPECT_TRUE(list.empty()) << list.front().what;
            continue;
        }
        // Exactly one, so that a change which also trips a second check shows up here; it also
        // guards the list[0] below.
        ASSERT_EQ(list.size(), 1u);
        EXPECT_NE(list[0].what.find(c.warning), std::string::npos) << list[0].what;
        EXPECT_FALSE(list[0].to_do.empty());
    }
}

// The headline takes the worst check's state: a green "Em operação" never
// sits above a red warning.
TEST(HubStatusHeadline, TakesTheStateOfTheWorstCheck) {
    const std::time_t now = local_time(2026, 12, 26, 12);
    hub::HealthSnapshot healthy = healthy_at(now);
    healthy.status.certificate_expiry = now + 400 * 86400L;
    using S = hub::Severity;
    struct Case {
        std::string what;
        std::function<void(hub::HealthSnapshot &)> change;
        S severity;
    };
    // A fresh snapshot, with no poll recorded, must read as waiting and not as a failure. A
    // refused poll is critical although the device answered, because up stays true and only
    // status_ok falls. The certificate goes from a warning at 30 days to critical at 10, and
    // memory is critical at 97 %.
    const std::vector<Case> cases = {
        {"all well", [](auto &) {}, S::Ok},
        {"no poll yet", [](auto &h) { h = hub::HealthSnapshot{}; }, S::Waiting},
        {"the last poll failed", [](auto &h) { h.up = h.status_ok = false; }, S::Critical},
        {"the poll was refused", [](auto &h) { h.status_ok = false; }, S::Critical},
        {"blocked by the taxpayer", [](auto &h) { h.status.operation_state = 2; }, S::Critical},
        {"certificate in 10 days", [&](auto &h) { h.status.certificate_expiry = now + 10 * 86400L; }, S::Critical},
        {"certificate in 30 days", [&](auto &h) { h.status.certificate_expiry = now + 30 * 86400L; }, S::Warning},
        {"battery medium", [](auto &h) { h.status.battery = 1; }, S::Warning},
        {"memory at 97 %", [](auto &h) { h.status.memory_used_ratio = 0.97; }, S::Critical},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hub::HealthSnapshot h = healthy;
        c.change(h);
        // The severity is worked out from the snapshot together with its warnings, so both come
        // from the same changed h. With 0 calls and 0 errors, the share of failing calls plays no
        // part in the result.
        EXPECT_EQ(hub::headline_severity(h, hub::warnings(h, {0, 0}, now)), c.severity);
    }
}

}  // namespace
}  // namespace ziduve::test
