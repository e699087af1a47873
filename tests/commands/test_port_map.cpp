// The port list and the port held after load with the automatic choice,
// through the loaded library, against the emulated sysfs of a umockdev
// testbed (run under umockdev-run with the device description that
// CMakeLists.txt names for each suite). One test per process: each sees a
// fresh load.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "library.h"
#include "result_texts.h"
#include "scratch_dir.h"

using namespace ziduve::test;
using ziduve::TEXT_NO_PORT_FOUND;
using ziduve::TEXT_NO_PORT_HELD;

namespace {

void configure(const ScratchDir &dir, const char *keep_open) {
    write_file(dir.file("vezivevi.ini"), std::string("[DEBUG]\nLOG_ENABLE = 1\nLOG_LEVEL = 1\nLOG_FILE = \"") +
                                             dir.file("lib.log") + "\"\n[DEVICE]\nPORT = AUTO\nKEEP_OPEN = " +
                                             keep_open + "\n");
}

class PortMap : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("UMOCKDEV_DIR"), nullptr) << "run under umockdev-run (see CMakeLists.txt)";
    }
};

}  // namespace

using NoSat = PortMap;
using TwoSats = PortMap;
using OneSat = PortMap;

TEST_F(NoSat, NoPortFound) {
    ScratchDir dir;
    configure(dir, "0");
    Library lib;
    EXPECT_STREQ(lib.GetMapaPortasSAT(), TEXT_NO_PORT_FOUND);
    EXPECT_STREQ(lib.GetPortaSAT(), TEXT_NO_PORT_HELD);
}

TEST_F(TwoSats, BothPortsListed) {
    ScratchDir dir;
    configure(dir, "0");
    Library lib;
    EXPECT_STREQ(lib.GetMapaPortasSAT(), "/dev/ttyACM0;/dev/ttyACM1");
    EXPECT_STREQ(lib.GetMapaPortasSAT(), "/dev/ttyACM0;/dev/ttyACM1");
}

// Not kept open: nothing is searched at load, so no name is held yet.
TEST_F(OneSat, NothingHeldBeforeTheFirstCommand) {
    ScratchDir dir;
    configure(dir, "0");
    Library lib;
    EXPECT_STREQ(lib.GetPortaSAT(), TEXT_NO_PORT_HELD);
    EXPECT_STREQ(lib.GetMapaPortasSAT(), "/dev/ttyACM0");
    // Listing opens nothing either.
    EXPECT_STREQ(lib.GetPortaSAT(), TEXT_NO_PORT_HELD);
}

// Kept open: the load searches and opens the device, whose name is held.
TEST_F(OneSat, FoundPortHeldAfterLoad) {
    ScratchDir dir;
    configure(dir, "1");
    Library lib;
    EXPECT_STREQ(lib.GetPortaSAT(), "/dev/ttyACM0");
    const std::string log = read_file(dir.file("lib.log"));
    EXPECT_NE(log.find("|LIB|info|porta de comunicação (/dev/ttyACM0) aberta."), std::string::npos) << log;
}
