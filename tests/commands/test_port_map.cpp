// The port list and the port held after load with the automatic choice,
// through the loaded library, against the emulated sysfs of a umockdev
// testbed (run under umockdev-run with the device description that
// CMakeLists.txt names for each suite). One test per process: each sees a
// fresh load.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "library.h"
#include "result_texts.h"
#include "scratch_dir.h"

using namespace ziduve::test;
using ziduve::TEXT_NO_PORT_FOUND;
using ziduve::TEXT_NO_PORT_HELD;

namespace {

// Each test loads the library from a scratch folder whose vezivevi.ini
// says PORT = AUTO, with its log in the folder.
class PortMap : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("UMOCKDEV_DIR"), nullptr) << "run under umockdev-run (see CMakeLists.txt)";
    }

    Library &load(bool keep_open) {
        write_file(dir_.file("vezivevi.ini"),
                   std::string("[DEBUG]\nLOG_ENABLE = 1\nLOG_LEVEL = 1\nLOG_FILE = \"") + dir_.file("lib.log") +
                       "\"\n[DEVICE]\nPORT = AUTO\nKEEP_OPEN = " + (keep_open ? "1" : "0") + "\n");
        return lib_.emplace();
    }
    std::string log() const { return read_file(dir_.file("lib.log")); }

private:
    ScratchDir dir_;
    std::optional<Library> lib_;  // after the folder: unloaded ahead of its removal
};

}  // namespace

using NoSat = PortMap;
using TwoSats = PortMap;
using OneSat = PortMap;

TEST_F(NoSat, NoPortFound) {
    Library &lib = load(false);
    EXPECT_STREQ(lib.GetMapaPortasSAT(), TEXT_NO_PORT_FOUND);
    EXPECT_STREQ(lib.GetPortaSAT(), TEXT_NO_PORT_HELD);
}

TEST_F(TwoSats, BothPortsListed) {
    Library &lib = load(false);
    EXPECT_STREQ(lib.GetMapaPortasSAT(), "/dev/ttyACM0;/dev/ttyACM1");
    EXPECT_STREQ(lib.GetMapaPortasSAT(), "/dev/ttyACM0;/dev/ttyACM1");
}

// Not kept open: nothing is searched at load, so no name is held yet.
TEST_F(OneSat, NothingHeldBeforeTheFirstCommand) {
    Library &lib = load(false);
    EXPECT_STREQ(lib.GetPortaSAT(), TEXT_NO_PORT_HELD);
    EXPECT_STREQ(lib.GetMapaPortasSAT(), "/dev/ttyACM0");
    // Listing opens nothing either.
    EXPECT_STREQ(lib.GetPortaSAT(), TEXT_NO_PORT_HELD);
}

// Kept open: the load searches and opens the device, whose name is held.
TEST_F(OneSat, FoundPortHeldAfterLoad) {
    Library &lib = load(true);
    EXPECT_STREQ(lib.GetPortaSAT(), "/dev/ttyACM0");
    EXPECT_NE(log().find("|LIB|info|porta de comunicação (/dev/ttyACM0) aberta."), std::string::npos) << log();
}
