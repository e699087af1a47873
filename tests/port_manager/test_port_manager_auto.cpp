// The automatic port choice, against an emulated sysfs (run under
// umockdev-run with the device description named in CMakeLists.txt).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "commusb/commusb.h"
#include "libsat/test_hooks.h"
#include "pseudo_terminal.h"
#include "scratch_dir.h"
#include "utils/utils.h"

using namespace ziduve;

namespace {

class AutoPortTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("UMOCKDEV_DIR"), nullptr) << "run under umockdev-run (see CMakeLists.txt)";
        reset_with_log();
    }
    void TearDown() override { test_hooks::reset_state(); }
    // The record with no port and logging on into lib.log, as a load with
    // such a configuration leaves it.
    void reset_with_log() { test_hooks::reset_state_logging_to((dir_ + "/lib.log").c_str()); }
    void configure_port(const char *port) {
        std::snprintf(config.port, sizeof config.port, "%s", port);
        // What the load routine does with a configured port that is not automatic.
        if (std::string(port).compare(0, 4, "AUTO") != 0) set_comm(port);
    }
    std::vector<std::string> log_messages() const {
        std::ifstream in(dir_ + "/lib.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find('|')));
        return lines;
    }

    test::ScratchDir scratch_;
    const std::string dir_ = scratch_.path().string();
};

const std::string OPENED_SAT = "|LIB|info|porta de comunicação (/dev/ttyACM0) aberta.";

}  // namespace

// Automatic means exactly "AUTO" as the first four characters.
TEST_F(AutoPortTest, OneSatOnlyAutoSearches) {
    struct Case {
        const char *port;
        PortResult result;
        const char *held;
    };
    constexpr PortResult opened = PortResult::ok;
    constexpr PortResult failed = PortResult::not_opened;
    for (const Case c : {Case{"AUTO", opened, "/dev/ttyACM0"}, Case{"AUTOMATIC", opened, "/dev/ttyACM0"},
                         Case{"auto", failed, "auto"}, Case{"Auto", failed, "Auto"}}) {
        reset_with_log();  // closes the port of the case before
        configure_port(c.port);
        EXPECT_EQ(find_comm(), c.result) << c.port;
        EXPECT_EQ(comm_config.handle != nullptr, c.result == opened) << c.port;
        EXPECT_STREQ(comm_config.port_name, c.held) << c.port;
    }
    EXPECT_EQ(log_messages(), (std::vector<std::string>{OPENED_SAT, OPENED_SAT}));
}

// The search finds the SAT whose port the library itself holds: the held
// port is closed and opened again.
TEST_F(AutoPortTest, OneSatSearchReopensTheHeldPort) {
    configure_port("AUTO");
    ASSERT_EQ(find_comm(), PortResult::ok);
    EXPECT_EQ(find_comm(), PortResult::ok);
    EXPECT_NE(comm_config.handle, nullptr);
    EXPECT_EQ(log_messages(), (std::vector<std::string>{OPENED_SAT, OPENED_SAT}));
}

TEST_F(AutoPortTest, NoSatClosesTheOpenPort) {
    test::PseudoTerminal pty;
    ASSERT_TRUE(pty.ready());
    ASSERT_EQ(init_comm(pty.path().c_str()), PortResult::ok);

    configure_port("AUTO");
    EXPECT_EQ(find_comm(), PortResult::not_opened);
    EXPECT_EQ(comm_config.handle, nullptr);
    EXPECT_STREQ(comm_config.port_name, pty.path().c_str());
    EXPECT_EQ(log_messages().size(), 1u);  // only the first open
}
