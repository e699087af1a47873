// The alert rules shipped for Prometheus and the status page warn of the
// same things at the same points: each threshold of the page is the one in
// its rule, the error ratio counts the outcomes the hub counts as errors,
// and every series a rule reads is one the hub writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <string>

#include "metrics.h"
#include "outcomes.h"
#include "scratch_dir.h"
#include "status_page.h"

namespace ziduve::test {
namespace {

using T = hub::AlertThresholds;

// The path is a compile-time macro, so the tests read the shipped rules themselves and not a copy.
std::string rules() { return read_file(ZIDUVE_ALERT_RULES); }

// The rule's lines, from its "- alert:" to the next one.
std::string rule(const std::string &name) {
    const std::string all = rules();
    // The newline in the search makes the name match whole. ZiduveSatCertificadoVencendo is also
    // the beginning of its urgent sibling's name, and without the newline whichever came first in
    // the file would be found.
    const std::size_t begin = all.find("- alert: " + name + "\n");
    // An empty text stands for a missing rule; callers must check for it before they search the
    // result.
    if (begin == std::string::npos) return "";
    // The search starts one past this rule's own marker, or it would find itself. The last rule
    // has no marker after it and runs to the end of the text.
    const std::size_t end = all.find("- alert:", begin + 1);
    return all.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// A number as the rules write it: 5, 0.8.
std::string text(double value) {
    char out[32];
    // Without a precision, to_chars writes the shortest text that reads back as the same double: 5
    // and not 5.000000. From 100000 on that can be the exponent form (1e+05), which would not
    // match a rule that writes the digits out.
    auto [end, ec] = std::to_chars(out, out + sizeof out, value);
    return std::string(out, ec == std::errc() ? end : out);
}

TEST(HubAlertRules, TheStatusPageWarnsAtTheRulesThresholds) {
    struct Case {
        std::string alert;
        bool urgent;                   // red on the page: a critical rule
        std::vector<std::string> has;  // in the expression or the texts
    };
    // Some thresholds are part of the alert's name, so changing such a constant calls for renaming
    // its rule as well. Percentages are computed in binary: 0.8 * 100 prints as 80, but a ratio
    // such as 0.55 would print as 55.00000000000001 and match no text.
    const std::vector<Case> cases = {
        {"ZiduveSatSemContatoSefaz" + text(T::SEFAZ_WARNING_DAYS) + "Dias",
         false,
         {"> " + text(T::SEFAZ_WARNING_DAYS) + " * 86400", "há mais de " + text(T::SEFAZ_WARNING_DAYS) + " dias",
          "Com " + text(T::SEFAZ_BLOCK_DAYS) + " dias"}},
        {"ZiduveSatSemContatoSefaz" + text(T::SEFAZ_CRITICAL_DAYS) + "Dias",
         true,
         {"> " + text(T::SEFAZ_CRITICAL_DAYS) + " * 86400", "com " + text(T::SEFAZ_BLOCK_DAYS) + " dias"}},
        {"ZiduveSatCertificadoVencendo",
         false,
         {"< " + text(T::CERTIFICATE_DAYS) + " * 86400", "menos de " + text(T::CERTIFICATE_DAYS) + " dias"}},
        {"ZiduveSatCertificadoVencendo" + text(T::CERTIFICATE_URGENT_DAYS) + "Dias",
         true,
         {"< " + text(T::CERTIFICATE_URGENT_DAYS) + " * 86400",
          "menos de " + text(T::CERTIFICATE_URGENT_DAYS) + " dias"}},
        {"ZiduveSatMemoriaQuaseCheia", false, {"> " + text(T::MEMORY_RATIO), text(T::MEMORY_RATIO * 100) + " %"}},
        {"ZiduveSatMemoriaCheia",
         true,
         {"> " + text(T::MEMORY_URGENT_RATIO), text(T::MEMORY_URGENT_RATIO * 100) + " %"}},
        {"ZiduveSatBateriaNaoAlta", false, {"ziduve_sat_battery_level < " + text(T::BATTERY_HIGH)}},
        {"ZiduveSatBateriaBaixa", true, {"ziduve_sat_battery_level < " + text(T::BATTERY_URGENT)}},
        {"ZiduveSatDocumentosPendentes",
         false,
         {"[" + text(T::PENDING_DAYS) + "d]", "offset " + text(T::PENDING_DAYS) + "d"}},
        {"ZiduveSatRelogioErrado",
         false,
         {"> " + text(T::CLOCK_SECONDS), "mais de " + text(T::CLOCK_SECONDS / 60) + " minutos"}},
        {"ZiduveHubErros",
         false,
         {"> " + text(T::HUB_ERROR_RATIO), "Mais de " + text(T::HUB_ERROR_RATIO * 100) + " %",
          "[" + text(T::HUB_ERROR_MINUTES) + "m]"}},
    };
    for (const Case &c : cases) {
        const std::string r = rule(c.alert);
        // Stops the whole test at a missing rule; the checks below only record a failure and go
        // on, so one run lists every text that differs.
        ASSERT_FALSE(r.empty()) << "no rule " << c.alert;
        const std::string severity = c.urgent ? "severity: critical" : "severity: warning";
        EXPECT_NE(r.find(severity), std::string::npos) << c.alert << ": " << severity;
        for (const std::string &part : c.has) EXPECT_NE(r.find(part), std::string::npos) << c.alert << ": " << part;
    }
}

TEST(HubAlertRules, TheErrorRatioCountsTheHubsErrorOutcomes) {
    std::set<std::string> errors;
    for (const hub::Outcome &o : hub::OUTCOMES)
        if (o.hub_error) errors.insert(std::string(o.label));
    // A missing rule gives an empty text, which the assertion on the opening catches before any
    // offset is used.
    const std::string r = rule("ZiduveHubErros");
    const std::string opening = "ziduve_hub_calls_total{code=~\"";
    const std::size_t at = r.find(opening);
    ASSERT_NE(at, std::string::npos) << r;
    const std::size_t begin_codes = at + opening.size();
    std::set<std::string> counted;
    const std::string list = r.substr(begin_codes, r.find('"', begin_codes) - begin_codes);
    // Splits the alternatives of the label's pattern. For "a|b" (size 3) the bars are 1 and then
    // 3, and begin ends at 4. The min matters: npos + 1 wraps to 0 and the loop would never end.
    for (std::size_t begin = 0; begin <= list.size();) {
        const std::size_t bar = std::min(list.find('|', begin), list.size());
        counted.insert(list.substr(begin, bar - begin));
        begin = bar + 1;
    }
    // Equality of sets checks both ways: an error outcome the rule leaves out fails, and so does a
    // code it counts that is no hub error.
    EXPECT_EQ(counted, errors);
}

TEST(HubAlertRules, EverySeriesARuleReadsIsOneTheHubWrites) {
    std::set<std::string> written;
    for (const hub::FamilyDescriptor &f : hub::FAMILIES) written.insert(std::string(f.name));
    const std::string all = rules();
    int read = 0;
    for (std::size_t at = all.find("ziduve_"); at != std::string::npos; at = all.find("ziduve_", at + 1)) {
        // Only the two metric prefixes, both 11 characters long, count as series; other words that
        // begin with ziduve_ are passed over.
        if (all.compare(at, 11, "ziduve_sat_") != 0 && all.compare(at, 11, "ziduve_hub_") != 0) continue;
        std::size_t end = at;
        while (end < all.size() && (std::islower(static_cast<unsigned char>(all[end])) || all[end] == '_')) ++end;
        EXPECT_TRUE(written.count(all.substr(at, end - at))) << all.substr(at, end - at);
        ++read;
        // The loop's own step then searches from end + 1. Nothing is missed, since the character
        // at end is neither a lowercase letter nor an underscore and cannot begin a name.
        at = end;
    }
    // Without this, a file in which no series was found would pass with nothing checked.
    EXPECT_GT(read, 0);
}

}  // namespace
}  // namespace ziduve::test
