// The port manager over a pseudo-terminal, with logging into a file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commusb/commusb.h"
#include "libsat/test_hooks.h"
#include "pseudo_terminal.h"
#include "scratch_dir.h"
#include "serial/serial.h"
#include "utils/utils.h"

using namespace ziduve;

namespace {

// Runs each test against the library's global config and comm_config, with a fresh pseudo-terminal
// standing in for the device. Tests drive the port functions, then compare the record, the log and
// whether the terminal can be opened again.
class PortManagerTest : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body, but TearDown still runs.
        ASSERT_TRUE(pty_.ready());

        test_hooks::reset_state_logging_to((dir_ + "/lib.log").c_str());
        // This fills only the configured text. The held name in comm_config stays empty until
        // set_comm or init_comm gives one, which the test without a held name relies on.
        std::snprintf(config.port, sizeof config.port, "%s", pty_path_.c_str());
    }
    void TearDown() override { test_hooks::reset_state(); }

    // The log's lines without their timestamps, which are checked here.
    std::vector<std::string> log_lines() const {
        // Reads the file from the start on each call, so the result covers the whole test so far.
        // A file that does not exist gives an empty list, the same as nothing logged.
        std::ifstream in(dir_ + "/lib.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            // Fourteen digits must come before the first bar; the rest, such as "|LIB|info|...",
            // is what tests compare.
            const std::size_t bar = line.find('|');
            EXPECT_EQ(bar, 14u) << line;
            EXPECT_EQ(line.substr(0, bar).find_first_not_of("0123456789"), std::string::npos) << line;
            // A line with no bar is kept whole, because substr with npos as its start would throw.
            // The checks above have already reported it.
            lines.push_back(bar == std::string::npos ? line : line.substr(bar));
        }
        return lines;
    }
    static std::string opened(const std::string &name) {
        return "|LIB|info|porta de comunicação (" + name + ") aberta.";
    }
    static std::string closed(const std::string &name) {
        return "|LIB|info|porta de comunicação (" + name + ") fechada.";
    }

    // True when nobody holds the port: a fresh open succeeds.
    bool port_is_free() const {
        // This works because a port that is held refuses a second open. The probe is closed at
        // once so that it does not hold the port itself; after that its value is only compared
        // with null.
        serial_handle probe = open_serial(pty_path_.c_str());
        close_serial(probe);
        return probe != nullptr;
    }

    test::ScratchDir scratch_;
    // Members are initialised in order of declaration, so scratch_ must stay above dir_, and pty_
    // above pty_path_.
    const std::string dir_ = scratch_.path().string();
    test::PseudoTerminal pty_;
    const std::string pty_path_ = pty_.path();
};

}  // namespace

TEST_F(PortManagerTest, OpensTheHeldNameAndClosesIt) {
    EXPECT_EQ(set_comm(pty_path_.c_str()), PortResult::ok);
    EXPECT_EQ(comm_config.handle, nullptr);  // taking a name opens nothing
    EXPECT_TRUE(log_lines().empty());

    EXPECT_EQ(find_comm(), PortResult::ok);
    EXPECT_NE(comm_config.handle, nullptr);
    EXPECT_EQ(comm_config.port_name, pty_path_);
    EXPECT_FALSE(port_is_free());

    EXPECT_EQ(close_comm(), CloseResult::closed);
    EXPECT_EQ(comm_config.handle, nullptr);
    // Closing clears the handle but keeps the name.
    EXPECT_EQ(comm_config.port_name, pty_path_);
    EXPECT_TRUE(port_is_free());
    EXPECT_EQ(log_lines(), (std::vector<std::string>{opened(pty_path_), closed(pty_path_)}));
}

// The configured text only says "not automatic": the held name is opened.
TEST_F(PortManagerTest, FixedPortWithoutAHeldNameFails) {
    EXPECT_EQ(find_comm(), PortResult::not_opened);
    EXPECT_EQ(comm_config.handle, nullptr);
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(PortManagerTest, CloseWithNoPortOpenStillLogs) {
    EXPECT_EQ(close_comm(), CloseResult::closed);
    // With no name held, the line is still written, with empty parentheses.
    EXPECT_EQ(log_lines(), std::vector<std::string>{closed("")});
}

// A valid name makes set_comm close the open port; a null one must be refused before that happens,
// leaving handle and name as they were.
TEST_F(PortManagerTest, NullNameIsRefusedAndChangesNothing) {
    ASSERT_EQ(init_comm(pty_path_.c_str()), PortResult::ok);
    serial_handle open_port = comm_config.handle;
    EXPECT_EQ(set_comm(nullptr), PortResult::name_refused);
    EXPECT_EQ(comm_config.handle, open_port);
    EXPECT_EQ(comm_config.port_name, pty_path_);
    const std::vector<std::string> lines = log_lines();
    // The first line is the successful open. The count is asserted so that indexing the second is
    // valid.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "|SAT-LIB|erro|SetPortaSAT parãmetro inválido");
}

TEST_F(PortManagerTest, FailedOpenKeepsThePreviousName) {
    ASSERT_EQ(init_comm(pty_path_.c_str()), PortResult::ok);
    EXPECT_EQ(init_comm("/dev/no-such-port"), PortResult::not_opened);
    EXPECT_EQ(comm_config.handle, nullptr);
    EXPECT_EQ(comm_config.port_name, pty_path_);
    EXPECT_TRUE(port_is_free());  // the old port was closed before the attempt
    // Neither the implicit close nor the failed open adds a line.
    EXPECT_EQ(log_lines(), std::vector<std::string>{opened(pty_path_)});
}

TEST_F(PortManagerTest, SetCommClosesAnOpenPortAtOnce) {
    ASSERT_EQ(init_comm(pty_path_.c_str()), PortResult::ok);
    EXPECT_EQ(set_comm("ttyACM7"), PortResult::ok);
    EXPECT_EQ(comm_config.handle, nullptr);
    // The name is held as given, with no "/dev/" put in front.
    EXPECT_STREQ(comm_config.port_name, "ttyACM7");
    EXPECT_TRUE(port_is_free());
    EXPECT_EQ(log_lines(), std::vector<std::string>{opened(pty_path_)});  // no closed line
}

// A name longer than 19 characters is refused, never cut: the cut name is
// another path (here a link to the very port, so that opening it would
// succeed). Nothing is held nor opened, and the log says why.
TEST_F(PortManagerTest, LongNamesAreRefusedNeverCut) {
    ASSERT_LT(dir_.size(), 18u) << "the cut name must lie in the scratch folder";
    const std::string long_name = dir_ + "/porta-de-nome-longo";
    const std::string cut_name = long_name.substr(0, 19);
    ASSERT_EQ(symlink(pty_path_.c_str(), long_name.c_str()), 0);
    ASSERT_EQ(symlink(pty_path_.c_str(), cut_name.c_str()), 0);
    const std::string refused = "|LIB|erro|nome de porta longo demais: " + std::to_string(long_name.size()) +
                                " caracteres, o máximo é 19";

    ASSERT_EQ(init_comm(pty_path_.c_str()), PortResult::ok);
    EXPECT_EQ(set_comm(long_name.c_str()), PortResult::name_refused);
    EXPECT_STREQ(comm_config.port_name, "");
    EXPECT_EQ(find_comm(), PortResult::not_opened);
    EXPECT_EQ(comm_config.handle, nullptr);
    EXPECT_TRUE(port_is_free());

    EXPECT_EQ(init_comm(long_name.c_str()), PortResult::not_opened);
    EXPECT_EQ(comm_config.handle, nullptr);
    EXPECT_TRUE(port_is_free());
    EXPECT_EQ(log_lines(), (std::vector<std::string>{opened(pty_path_), refused, refused}));

    // 19 characters fit, and are opened whole.
    EXPECT_EQ(set_comm(cut_name.c_str()), PortResult::ok);
    EXPECT_EQ(find_comm(), PortResult::ok);
    EXPECT_EQ(comm_config.port_name, cut_name);
}

TEST_F(PortManagerTest, PurgeDiscardsWhatArrivedUnread) {
    purge_comm();  // no port: nothing happens
    ASSERT_EQ(init_comm(pty_path_.c_str()), PortResult::ok);
    ASSERT_EQ(write(pty_.master(), "stale", 5), 5);
    // Gives the bytes time to cross from the master to the port's input. A purge that ran before
    // they arrived would leave "stale" to be read in place of "fresh".
    usleep(20000);
    purge_comm();
    ASSERT_EQ(write(pty_.master(), "fresh", 5), 5);
    // Five bytes are read into six zeroed ones, so the text is terminated for the comparison.
    char got[6] = {};
    int32_t budget = 1;
    EXPECT_EQ(read_serial_block(reinterpret_cast<uint8_t *>(got), comm_config.handle, 5, &budget), 5u);
    EXPECT_STREQ(got, "fresh");
}
