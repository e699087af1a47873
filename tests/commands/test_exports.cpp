// The exports that exchange no command: the port in use, the port setter,
// the version text and the session number generator, through the loaded
// library (the commands that follow them run against the device emulator).
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "rig.h"

using namespace ziduve::test;

namespace {

constexpr const char *API_REFUSED = "LIB|erro|SetPortaSAT configuração da API inválida (PORT diferente de API).";

bool answered(const char *reply, int session) {
    char head[16];
    std::snprintf(head, sizeof head, "%06d|08000|", session);
    return reply != nullptr && std::string(reply).rfind(head, 0) == 0;
}

}  // namespace

TEST(Exports, VersionTextAtOneAddress) {
    Rig rig;
    const char *version = rig.lib().VersaoLib();
    EXPECT_EQ(std::string(version), std::string("ORVAK ZID UVE Versão: ") + ZIDUVE_VERSION);
    EXPECT_EQ(rig.lib().VersaoLib(), version);
}

// Through the export: below 1000000, never 0 while the ring holds its
// initial zeros, and 101 calls in a row all different.
TEST(Exports, SessionNumbers) {
    Rig rig;
    std::set<int> seen;
    for (int i = 0; i < 101; ++i) {
        const int n = rig.lib().GeraNumeroSessao();
        EXPECT_GE(n, 0);
        EXPECT_LT(n, 1000000);
        if (i < 100) {
            EXPECT_NE(n, 0);
        }
        seen.insert(n);
    }
    EXPECT_EQ(seen.size(), 101u);
}

// With the port left to the host: nothing is held until SetPortaSAT; a
// port that opens is taken and used; one that does not is held all the
// same and tried by the next command; a null name changes nothing.
TEST(Exports, PortChosenByTheHost) {
    Rig rig({.port = "API"});
    const std::string device = rig.sat().path();
    EXPECT_STREQ(rig.lib().GetPortaSAT(), TEXT_NO_PORT_HELD);
    EXPECT_STREQ(rig.lib().ConsultarSAT(1), TEXT_OPEN_FAILED);

    rig.take_log();
    EXPECT_EQ(rig.lib().SetPortaSAT(device.c_str()), 0);
    EXPECT_EQ(rig.lib().GetPortaSAT(), device);
    EXPECT_LOGGED(rig.take_log(), "LIB|info|porta de comunicação (" + device + ") aberta.");
    EXPECT_TRUE(answered(rig.lib().ConsultarSAT(2), 2));

    const std::string missing = "/nonexistent/tty9";
    EXPECT_EQ(rig.lib().SetPortaSAT(missing.c_str()), -1);
    EXPECT_EQ(rig.lib().GetPortaSAT(), missing);
    EXPECT_LOGGED(rig.take_log(), "LIB|erro|SetPortaSAT erro ao abrir a porta serial");
    EXPECT_STREQ(rig.lib().ConsultarSAT(3), TEXT_OPEN_FAILED);

    rig.take_log();
    EXPECT_EQ(rig.lib().SetPortaSAT(nullptr), -1);
    EXPECT_EQ(rig.lib().GetPortaSAT(), missing);
    EXPECT_EQ(rig.take_log(), std::vector<std::string>{"SAT-LIB|erro|SetPortaSAT parãmetro inválido"});

    EXPECT_EQ(rig.lib().SetPortaSAT(device.c_str()), 0);
    EXPECT_TRUE(answered(rig.lib().ConsultarSAT(4), 4));
}

// Any configured port that begins with "API" leaves the choice to the host.
TEST(Exports, LongerApiValueLeavesThePortToTheHost) {
    Rig rig({.port = "API-HOST"});
    EXPECT_EQ(rig.lib().SetPortaSAT(rig.sat().path().c_str()), 0);
    EXPECT_TRUE(answered(rig.lib().ConsultarSAT(6), 6));
}

// With the automatic choice the host cannot set the port, and nothing is
// held before the first command when the port is not kept open.
TEST(Exports, AutomaticPortRefusesTheHostsChoice) {
    Rig rig({.port = "AUTO", .keep_open = false});
    EXPECT_STREQ(rig.lib().GetPortaSAT(), TEXT_NO_PORT_HELD);
    rig.take_log();
    EXPECT_EQ(rig.lib().SetPortaSAT(rig.sat().path().c_str()), -1);
    EXPECT_EQ(rig.take_log(), std::vector<std::string>{API_REFUSED});
    EXPECT_STREQ(rig.lib().GetPortaSAT(), TEXT_NO_PORT_HELD);
}

// With a fixed port the host cannot set it either: the open port stays in
// use, not even reopened.
TEST(Exports, FixedPortRefusesTheHostsChoice) {
    Rig rig;
    const std::string device = rig.sat().path();
    EXPECT_EQ(rig.lib().GetPortaSAT(), device);
    rig.take_log();
    EXPECT_EQ(rig.lib().SetPortaSAT("/dev/null"), -1);
    EXPECT_EQ(rig.take_log(), std::vector<std::string>{API_REFUSED});
    EXPECT_EQ(rig.lib().GetPortaSAT(), device);
    EXPECT_TRUE(answered(rig.lib().ConsultarSAT(5), 5));
    for (const std::string &e : rig.take_log()) EXPECT_EQ(e.find("aberta."), std::string::npos) << e;
}
