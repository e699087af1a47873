// A command that waits for a device that does not answer must sleep, not
// spin: the CPU time of the calling thread, on which the library does all
// its work, stays a small fraction of the time it waits. And a wait ends
// as soon as the reply is there.
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "rig.h"

namespace {

using namespace ziduve::test;
using ziduve::emu::Behaviour;
using ziduve::emu::Prefix;

struct Wait {
    const char *name;
    std::function<void(ziduve::emu::Emulator &)> arrange;
};

void PrintTo(const Wait &wait, std::ostream *out) { *out << wait.name; }

class NoBusyWait : public ::testing::TestWithParam<Wait> {};

TEST_P(NoBusyWait, ConsultarSATSleepsThroughItsBudget) {
    Rig bench;
    GetParam().arrange(bench.sat());

    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    const char *result = bench.lib().ConsultarSAT(42);
    const double cpu = thread_cpu_seconds() - cpu_start;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, TEXT_TIMEOUT);
    // ConsultarSAT's budget: three whole seconds of the clock, so more than
    // two and at most three of real time, plus one read call.
    EXPECT_GT(wall, 2.0);
    EXPECT_LE(wall, 3.5);
    EXPECT_LT(cpu, 0.1 * wall) << "the calling thread used " << cpu << " s of CPU in " << wall << " s";
}

INSTANTIATE_TEST_SUITE_P(
    Device, NoBusyWait,
    ::testing::Values(
        Wait{"Silent", [](ziduve::emu::Emulator &sat) { sat.script(Behaviour::silent()); }},
        // The device takes the request and hangs up: every read of the dead
        // line fails at once, and the library must still not spin on it.
        Wait{"HungUpAfterTheRequest",
             [](ziduve::emu::Emulator &sat) { sat.script(Behaviour{.reply = false, .hang_up = true}); }},
        // The header comes at once; the body that it declares never does.
        Wait{"HeaderWithoutBody",
             [](ziduve::emu::Emulator &sat) {
                 sat.script(Behaviour{.before = {Prefix::header_only(64)}, .reply = false});
             }}),
    [](const auto &info) { return std::string(info.param.name); });

// A reply that the device sends at once is read as fast as the line
// delivers it: two megabytes fit easily into ConsultarSAT's three seconds.
TEST(ReplyAtOnce, LargeReplyIsReadWithinTheShortestBudget) {
    Rig bench;
    std::string body = "000042|08000|SAT em Operação||";
    body.resize(2 * 1024 * 1024 - 64, 'x');
    bench.sat().script(Behaviour::verbatim(body));

    const char *result = bench.lib().ConsultarSAT(42);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(std::string(result), body) << "got " << std::strlen(result) << " bytes: " << std::string(result, 0, 60);
}

}  // namespace
