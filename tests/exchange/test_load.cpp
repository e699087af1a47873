// What the library does with the port when a process loads it and when it
// lets it go, for each way of naming the port in vezivevi.ini.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rig.h"

using namespace ziduve::test;
using ziduve::emu::with_session;

namespace {

const std::string BANNER = std::string("LIB|info|") + VERSION_BANNER;
const std::string LOAD_ERROR = "LIB|erro|erro ao abrir a porta serial.";

enum class PortName { link, missing, as_written };

struct LoadCase {
    const char *name;
    std::string port;  // as written into the file (link and missing: filled in)
    PortName kind;
    std::optional<bool> keep_open;
    bool opens;       // the opened line after the banner, the port held
    bool fails;       // the load's error line after the banner
    bool holds_name;  // GetPortaSAT returns the configured name
};

const LoadCase LOAD_CASES[] = {
    {"FixedKeepOpen", "", PortName::link, true, true, false, true},
    {"FixedWithoutKeepOpenLine", "", PortName::link, std::nullopt, true, false, true},
    {"FixedKeepOpenZero", "", PortName::link, false, false, false, true},
    {"FixedMissing", "", PortName::missing, true, false, true, true},
    {"Api", "API", PortName::as_written, true, false, false, false},
    {"Apix", "APIX", PortName::as_written, true, false, false, false},
    // No SAT on this machine's USB bus: the search finds none.
    {"Auto", "AUTO", PortName::as_written, true, false, true, false},
    {"Automatic", "AUTOMATIC", PortName::as_written, true, false, true, false},
    {"Aut", "AUT", PortName::as_written, true, false, true, true},
};

void PrintTo(const LoadCase &c, std::ostream *out) { *out << c.name; }

class LoadTest : public testing::TestWithParam<LoadCase> {};

}  // namespace

TEST_P(LoadTest, PortAtLoad) {
    const LoadCase &c = GetParam();
    Rig rig({}, Load::later);
    std::string port = c.port;
    if (c.kind == PortName::link) port = rig.port();
    if (c.kind == PortName::missing) port = rig.missing_port();
    rig.write_ini({.port = port, .keep_open = c.keep_open});
    rig.load();

    const auto log = rig.take_log();
    const auto banner = std::find(log.begin(), log.end(), BANNER);
    ASSERT_NE(banner, log.end()) << joined(log);
    for (auto line = log.begin(); line != banner; ++line) {
        EXPECT_EQ(line->rfind("LIB|info|", 0), 0u) << *line;
        EXPECT_NE(line->find("=["), std::string::npos) << "an entry of the file: " << *line;
    }
    EXPECT_LOGGED(log, "LIB|info|device:port=[" + port + "]");
    std::vector<std::string> after(banner + 1, log.end());
    std::vector<std::string> expected;
    if (c.opens) expected.push_back(rig.opened());
    if (c.fails) expected.push_back(LOAD_ERROR);
    EXPECT_EQ(after, expected);
    EXPECT_EQ(rig.port_held(), c.opens);
    EXPECT_EQ(std::string(rig.lib().GetPortaSAT()), c.holds_name ? port : TEXT_NO_PORT_HELD);
}

INSTANTIATE_TEST_SUITE_P(Modes, LoadTest, testing::ValuesIn(LOAD_CASES),
                         [](const testing::TestParamInfo<LoadCase> &row) { return std::string(row.param.name); });

// The port opened at load serves every command and is closed only when the
// library is unloaded.
TEST(Load, PortOpenedAtLoadIsKeptAndClosedAtUnload) {
    Rig rig({.keep_open = true});
    rig.take_log();
    for (int session : {42, 43}) {
        ASSERT_STREQ(rig.lib().ConsultarSAT(session), with_session(ANSWER_42, session).c_str());
        const auto log = rig.take_log();
        EXPECT_NOT_LOGGED(log, rig.opened());
        EXPECT_NOT_LOGGED(log, rig.closed());
        EXPECT_TRUE(rig.port_held());
    }
    rig.unload();
    EXPECT_EQ(rig.take_log(), std::vector<std::string>{rig.closed()});
    EXPECT_FALSE(rig.port_held());
}

// A port that could not be opened at load is tried again by the first
// command.
TEST(Load, PortThatFailedAtLoadIsTriedAgainByTheFirstCommand) {
    Rig rig({.keep_open = true}, Load::later);
    rig.sat().remove_port();
    rig.load();
    EXPECT_EQ(rig.take_log().back(), LOAD_ERROR);
    rig.sat().plug();
    EXPECT_STREQ(rig.lib().ConsultarSAT(42), ANSWER_42);
    EXPECT_LOGGED(rig.take_log(), rig.opened());
}

// Without vezivevi.ini the built-in settings hold: no log at all (its
// target would be the standard output), the port searched for on the USB
// bus, where this machine has no SAT.
TEST(Load, WithoutAFileTheBuiltInSettingsHold) {
    ScratchDir dir;
    testing::internal::CaptureStdout();
    std::string result;
    std::string port_name;
    {
        Library lib;
        result = lib.ConsultarSAT(42);
        port_name = lib.GetPortaSAT();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(result, TEXT_OPEN_FAILED);
    EXPECT_EQ(port_name, TEXT_NO_PORT_HELD);
}
