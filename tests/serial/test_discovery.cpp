// Device discovery against an emulated sysfs. Each suite runs under
// umockdev-run with the device description named in CMakeLists.txt, so the
// library's own walk of /sys/class/tty and /sys/bus/usb/devices sees
// exactly those devices.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "commusb/commusb.h"
#include "serial/serial.h"
#include "utils/utils.h"

using namespace ziduve;

namespace {

void require_testbed() {
    ASSERT_NE(std::getenv("UMOCKDEV_DIR"), nullptr) << "run under umockdev-run (see CMakeLists.txt)";
}

struct Search {
    FindResult code;
    std::string name;
    std::string errors;
};

Search find(const char *initial = "") {
    char name[FIND_NAME_SIZE] = {};
    std::strcpy(name, initial);
    testing::internal::CaptureStderr();
    const FindResult code = find_serial(name);
    return {code, name, testing::internal::GetCapturedStderr()};
}

// Holds a port open from another process until released.
class PortHolder {
public:
    explicit PortHolder(const char *port) {
        int ready[2];
        int release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) return;
        child_ = fork();
        if (child_ == 0) {
            close(ready[0]);
            close(release[1]);
            serial_handle held = open_serial(port);
            const char opened = held != nullptr ? 'y' : 'n';
            (void)!write(ready[1], &opened, 1);
            char c;
            (void)!read(release[0], &c, 1);  // until the parent closes its end
            close_serial(held);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char opened = 'n';
        held_ = read(ready[0], &opened, 1) == 1 && opened == 'y';
        close(ready[0]);
    }
    ~PortHolder() { release(); }
    bool held() const { return held_; }
    void release() {
        if (child_ <= 0) return;
        close(release_);
        waitpid(child_, nullptr, 0);
        child_ = -1;
    }

private:
    pid_t child_ = -1;
    int release_ = -1;
    bool held_ = false;
};

}  // namespace

// The testbeds in which the search gives one answer and leaves nothing open:
// what the port list holds, and what the search answers for the name passed.
// Each runs under its own device description, the row's name (CMakeLists.txt).
struct SearchCase {
    const char *testbed;
    const char *listed;
    const char *passed;
    FindResult code;
    const char *name;
};

const SearchCase SEARCH_CASES[] = {
    // A platform serial port and a USB keyboard.
    {"NoSat", "", "previous", FindResult::no_sat, "previous"},
    // The vendor's device with another product number: not a SAT, on the bus
    // or as a serial port.
    {"OtherProduct", "", "", FindResult::no_sat, ""},
    // The SAT is on the bus but has no serial port: found, and the caller's
    // text is left as it was.
    {"NoPort", "", "as passed", FindResult::found, "as passed"},
};

class Discovery : public testing::TestWithParam<SearchCase> {};

TEST_P(Discovery, ListsAndFindsWhatTheTestbedHoldsPrintingNothing) {
    require_testbed();
    const SearchCase &c = GetParam();
    EXPECT_STREQ(list_serial(), c.listed);
    const Search r = find(c.passed);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.errors, "");
}

INSTANTIATE_TEST_SUITE_P(Testbed, Discovery, testing::ValuesIn(SEARCH_CASES),
                         [](const testing::TestParamInfo<SearchCase> &row) { return row.param.testbed; });

TEST(OneSat, ListedFoundAndClosedAgain) {
    require_testbed();
    EXPECT_STREQ(list_serial(), "/dev/ttyACM0");
    const Search r = find();
    EXPECT_EQ(r.code, FindResult::found);
    EXPECT_EQ(r.name, "/dev/ttyACM0");
    EXPECT_EQ(r.errors, "");
    // The test open was closed again: the port opens, also by its bare name.
    serial_handle port = open_serial("ttyACM0");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(close_serial(port), CloseResult::closed);
}

TEST(HeldSat, FoundByNameButTheOpenFails) {
    require_testbed();
    PortHolder holder("/dev/ttyACM0");
    ASSERT_TRUE(holder.held());

    const Search r = find();
    EXPECT_EQ(r.code, FindResult::found);
    EXPECT_EQ(r.name, "/dev/ttyACM0");
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(init_comm(r.name.c_str()), PortResult::not_opened);
    EXPECT_EQ(comm_config.handle, nullptr);

    holder.release();
    EXPECT_EQ(init_comm(r.name.c_str()), PortResult::ok);
    EXPECT_STREQ(comm_config.port_name, "/dev/ttyACM0");
    close_comm();
}

// ttyACM1's device reports no bcdDevice: only its vendor and product
// numbers count.
TEST(TwoSats, ListedInNameOrderFirstOpenablePortTaken) {
    require_testbed();
    EXPECT_STREQ(list_serial(), "/dev/ttyACM0;/dev/ttyACM1");
    EXPECT_EQ(find().name, "/dev/ttyACM0");

    serial_handle first = open_serial("/dev/ttyACM0");
    ASSERT_NE(first, nullptr);
    Search r = find();
    EXPECT_EQ(r.code, FindResult::found);
    EXPECT_EQ(r.name, "/dev/ttyACM1");

    // Neither opens: still 0, with the last name read.
    serial_handle second = open_serial("/dev/ttyACM1");
    ASSERT_NE(second, nullptr);
    r = find();
    EXPECT_EQ(r.code, FindResult::found);
    EXPECT_EQ(r.name, "/dev/ttyACM1");
    close_serial(second);
    close_serial(first);
}

// ttyACM10 and ttyACM2 on one SAT, a platform port and a USB serial adapter.
TEST(Order, NaturalOrderOfNamesOnlySatPorts) {
    require_testbed();
    EXPECT_STREQ(list_serial(), "/dev/ttyACM2;/dev/ttyACM10");
}

// Sixteen SAT ports of 64-character names and a short one after them.
TEST(LongNames, ListStopsShortOfItsRoom) {
    require_testbed();
    const std::string list = list_serial();
    EXPECT_LE(list.size(), PORT_LIST_SIZE - 1);
    std::string expected;
    for (int i = 1; i <= 15; ++i) {
        char name[80];
        std::snprintf(name, sizeof name, "/dev/ttyLongName%048d;", i);
        expected += name;
    }
    expected += "/dev/ttyZ0";  // the sixteenth does not fit; this one still does
    EXPECT_EQ(list, expected);
}
