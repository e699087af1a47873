// A second process on a port that a first one holds: it is refused at once,
// without waiting for a reply, and the first goes on undisturbed.
#include <future>

#include "field.h"

namespace ziduve::field {
namespace {

class HeldPort : public ::testing::TestWithParam<bool> {};

TEST_P(HeldPort, ASecondProcessIsRefusedAtOnceAndTheFirstGoesOn) {
    const bool keep_open = GetParam();
    // A refusal that waited for a reply would take the whole timeout.
    Rig rig({.keep_open = keep_open, .timeouts = {{"ConsultarSAT", 30}}});
    test::Library &lib = rig.lib();
    ASSERT_TRUE(lib.loaded());
    ASSERT_EQ(std::string(lib.ConsultarSAT(7001)).rfind("007001|08000|", 0), 0u);

    // With KEEP_OPEN the first process holds the port from its load on;
    // without, during its commands: here one whose reply takes a while.
    std::future<std::string> first;
    if (!keep_open) {
        rig.sat().script(emu::Behaviour::delayed(1500ms));
        first = std::async(std::launch::async, [&] { return std::string(lib.ConsultarSAT(7002)); });
        ASSERT_TRUE(rig.sat().wait_for_request(2, 5s));
    }

    const auto started = Clock::now();
    Host second(rig.dir().path(), {"ConsultarSAT", "--sessao", "7100"});
    const auto [status, out] = second.finish();
    EXPECT_EQ(status, 2) << out;
    EXPECT_EQ(out, std::string(TEXT_OPEN_FAILED) + "\n");
    EXPECT_LT(Clock::now() - started, 10s) << "the refusal waited for the device";

    if (!keep_open) {
        EXPECT_EQ(first.get().rfind("007002|08000|", 0), 0u);
    }
    EXPECT_EQ(std::string(lib.ConsultarSAT(7003)).rfind("007003|08000|", 0), 0u);
    // The second process never reached the device.
    for (const emu::Request &r : rig.sat().requests()) EXPECT_NE(r.session, 7100);
}

INSTANTIATE_TEST_SUITE_P(KeepOpen, HeldPort, ::testing::Bool(),
                         [](const auto &kept) { return kept.param ? "PortKeptOpen" : "PortOpenedPerCommand"; });

}  // namespace
}  // namespace ziduve::field
