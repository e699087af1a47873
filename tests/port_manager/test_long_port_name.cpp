// A port name longer than the library opens, from vezivevi.ini and from
// SetPortaSAT, against the emulator: the name cut to 19 characters is made
// a link to the device too, so that a library that cut the name would talk
// to it. The library refuses the name instead, logs why, and the commands
// fail to open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "rig.h"

namespace ziduve::test {
namespace {

constexpr std::size_t PORT_NAME_MAX = 19;

// A link of a long name to the device, and one at its first 19 characters.
std::string long_link_to(const Rig &rig, emu::Emulator &sat) {
    const std::string dir = rig.dir().path().string();
    EXPECT_LT(dir.size(), PORT_NAME_MAX - 1) << "the cut name must lie in the scratch folder";
    const std::string long_name = dir + "/porta-de-nome-longo-do-sat";
    EXPECT_EQ(::symlink(sat.port_path().c_str(), long_name.c_str()), 0);
    EXPECT_EQ(::symlink(sat.port_path().c_str(), long_name.substr(0, PORT_NAME_MAX).c_str()), 0);
    return long_name;
}

std::string refused(const std::string &name) {
    return "LIB|erro|nome de porta longo demais: " + std::to_string(name.size()) + " caracteres, o máximo é 19";
}

TEST(LongPortName, FromTheFileIsRefusedAndNothingOpens) {
    for (const bool keep_open : {true, false}) {
        SCOPED_TRACE(keep_open ? "KEEP_OPEN = 1" : "KEEP_OPEN = 0");
        Rig rig({.keep_open = keep_open}, Load::later);
        const std::string long_name = long_link_to(rig, rig.sat());
        rig.write_ini({.port = long_name, .keep_open = keep_open});
        rig.load();
        EXPECT_STREQ(rig.lib().ConsultarSAT(42), TEXT_OPEN_FAILED);
        EXPECT_STREQ(rig.lib().GetPortaSAT(), TEXT_NO_PORT_HELD);
        EXPECT_FALSE(rig.port_held());
        EXPECT_EQ(rig.request_count(), 0u);
        const LogEntries log = rig.take_log();
        EXPECT_LOGGED(log, refused(long_name));
        EXPECT_EQ(std::count(log.begin(), log.end(), refused(long_name)), 1);
    }
}

TEST(LongPortName, FromSetPortaSATIsRefusedUntilANameThatFits) {
    Rig rig({.port = "API"}, Load::later);
    const std::string long_name = long_link_to(rig, rig.sat());
    rig.load();
    ASSERT_EQ(rig.lib().SetPortaSAT(rig.port().c_str()), 0);
    EXPECT_STREQ(rig.lib().ConsultarSAT(42), ANSWER_42);

    EXPECT_EQ(rig.lib().SetPortaSAT(long_name.c_str()), -1);
    EXPECT_STREQ(rig.lib().GetPortaSAT(), TEXT_NO_PORT_HELD);
    EXPECT_FALSE(rig.port_held());  // the port held before is let go
    EXPECT_STREQ(rig.lib().ConsultarSAT(43), TEXT_OPEN_FAILED);
    EXPECT_EQ(rig.request_count(), 1u);
    EXPECT_LOGGED(rig.take_log(), refused(long_name));

    ASSERT_EQ(rig.lib().SetPortaSAT(rig.port().c_str()), 0);
    EXPECT_STREQ(rig.lib().ConsultarSAT(42), ANSWER_42);
}

}  // namespace
}  // namespace ziduve::test
