// ConsultarStatusOperacional's fields set from outside: each reported as
// given, the device's clock moved by an offset, and a field or value that
// no reply can carry refused before the device starts.
#include <gtest/gtest.h>

#include <ctime>
#include <iterator>

#include "device_fixture.h"

using namespace sat_test;

namespace {

// Reads fourteen digits as local time, so "20260101000000" is midnight on 1 January 2026 in the
// zone of the test process. Text that doesn't match gives 0, far below the bounds the tests
// compare with.
std::time_t parse_timestamp(const std::string &text) {
    std::tm tm{};
    if (!strptime(text.c_str(), "%Y%m%d%H%M%S", &tm)) return 0;
    // Lets mktime work out whether daylight saving applies; the zero left by tm{} would declare
    // standard time and could put a summer timestamp an hour off.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

}  // namespace

TEST(Status, FieldsSetByNameAreReportedAsGiven) {
    auto options = device_options(true);
    // The empty MT_USADA must come back empty rather than as a default, while DH_ATUAL is an
    // offset in seconds, not a text to echo.
    options.device.status = {{"DH_ULTIMA", "20261201120000"}, {"NIVEL_BATERIA", "BAIXO"}, {"MT_USADA", ""},
                             {"ESTADO_OPERACAO", "4"},        {"LISTA_INICIAL", "x y"},   {"DH_ATUAL", "-3600"}};
    ziduve::emu::Emulator sat(options);
    LineClient client(sat.port_path());
    // Taken on both sides of the exchange, since the second may change during it: with before
    // 10000 and after 10001, a clock of 6400 or 6401 passes.
    const std::time_t before = std::time(nullptr);
    const auto fields = split_fields(client.exchange(std::string("000001|ConsultarStatusOperacional|") + CODE));
    const std::time_t after = std::time(nullptr);
    // Stops the test here on a short reply, ahead of the indexing below.
    ASSERT_EQ(fields.size(), 28u);
    EXPECT_EQ(fields[1], "10000");
    EXPECT_EQ(fields[status_index("DH_ULTIMA")], "20261201120000");
    EXPECT_EQ(fields[status_index("NIVEL_BATERIA")], "BAIXO");
    EXPECT_EQ(fields[status_index("MT_USADA")], "");
    EXPECT_EQ(fields[status_index("ESTADO_OPERACAO")], "4");
    EXPECT_EQ(fields[status_index("LISTA_INICIAL")], "x y");
    EXPECT_EQ(fields[status_index("MT_TOTAL")], "4096 MB") << "the others as the device has them";
    const std::time_t clock = parse_timestamp(fields[status_index("DH_ATUAL")]);
    EXPECT_GE(clock, before - 3600);
    EXPECT_LE(clock, after - 3600);
}

// A device started activated reports a certificate valid for five years,
// as one activated through AtivarSAT does; not one that expires today.
TEST(Status, ADeviceStartedActivatedHasAFiveYearCertificate) {
    ziduve::emu::Emulator started(device_options(true));
    ziduve::emu::Emulator activated(device_options(false));
    LineClient to_started(started.port_path());
    LineClient to_activated(activated.port_path());
    // Activation has to succeed first, or the two certificates would not be comparable.
    ASSERT_EQ(
        split_fields(to_activated.exchange(std::string("000001|AtivarSAT|1|") + CODE + "|" + TAXPAYER + "|35")).at(1),
        "04000");
    const auto a = split_fields(to_started.exchange(std::string("000002|ConsultarStatusOperacional|") + CODE));
    const auto b = split_fields(to_activated.exchange(std::string("000002|ConsultarStatusOperacional|") + CODE));
    ASSERT_EQ(a.size(), 28u);
    ASSERT_EQ(b.size(), 28u);
    EXPECT_EQ(a[status_index("CERT_EMISSAO")], b[status_index("CERT_EMISSAO")]);
    EXPECT_EQ(a[status_index("CERT_VENCIMENTO")], b[status_index("CERT_VENCIMENTO")]);
    // Keeps only the date's eight digits and appends midnight, so any time of day in the field
    // plays no part.
    const std::time_t expiry = parse_timestamp(std::string(a[status_index("CERT_VENCIMENTO")]).substr(0, 8) + "000000");
    // Four years of 365 days make 1460 days, about a year short of the expected expiry, so leap
    // days cannot upset the check.
    EXPECT_GT(expiry, std::time(nullptr) + 4 * 365 * 86400L) << a[status_index("CERT_VENCIMENTO")];
}

TEST(Status, FieldsNoReplyCanCarryAreRefused) {
    // An unknown name, a known one in lower case, a field separator, a line break, and two clock
    // values that are neither offset nor timestamp.
    const std::pair<std::string, std::string> cases[] = {
        {"BATERIA", "BAIXO"},    {"nivel_bateria", "BAIXO"}, {"MT_USADA", "1|2"},
        {"DH_ULTIMA", "2026\n"}, {"DH_ATUAL", "+1h"},        {"DH_ATUAL", "-"},
    };
    for (const auto &[name, value] : cases) {
        // A refusal is a non-empty text here and an exception from the constructor below; both
        // must agree on each pair.
        EXPECT_FALSE(ziduve::emu::check_status_field(name, value).empty()) << name << "=" << value;
        auto options = device_options(true);
        options.device.status = {{name, value}};
        EXPECT_THROW(ziduve::emu::Emulator{options}, std::invalid_argument) << name << "=" << value;
    }
    // DH_ATUAL also accepts a full timestamp; the empty text means no objection.
    EXPECT_EQ(ziduve::emu::check_status_field("DH_ATUAL", "20260101000000"), "");
}
