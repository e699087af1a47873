// Serial port I/O against pseudo-terminals: the library opens the slave by
// its path, the test plays the device on the master side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "libsat/test_hooks.h"
#include "pseudo_terminal.h"
#include "scratch_dir.h"
#include "serial/serial.h"

using namespace ziduve;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU time of the whole process, all threads together. Set against the wall time of the same
// stretch, it tells a wait that sleeps from one that spins.
double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A test whose timing must not depend on where in a second of the
// monotonic clock its read begins starts just after one begins.
void wait_for_next_second() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Aims 10 ms past the next whole second: called at 5.80 s, it returns at about 6.01 s. The
    // target is absolute, so a delay between reading the clock and going to sleep does not move
    // it.
    timespec next{now.tv_sec + 1, 10 * 1000 * 1000};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
}

// The device's end of the line, as the tests play it.
class DeviceLine : public test::PseudoTerminal {
public:
    void send(const std::string &bytes) const {
        // A failed ASSERT leaves send() alone, not the test that called it, so the test goes on
        // and reports its own mismatch as well.
        ASSERT_EQ(write(master(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // What the master receives within the time limit.
    std::string receive(std::size_t count, std::chrono::milliseconds limit = 2000ms) const {
        std::string got;
        const auto deadline = Clock::now() + limit;
        while (got.size() < count && Clock::now() < deadline) {
            pollfd p{master(), POLLIN, 0};
            // Waits in slices of 20 ms so that the deadline is looked at again between them. A
            // timeout and a poll error are both simply tried again until then.
            if (poll(&p, 1, 20) <= 0) continue;
            char chunk[4096];
            // Takes no more than is still missing, so surplus bytes stay on the line for the next
            // receive().
            const ssize_t n = read(master(), chunk, std::min(sizeof chunk, count - got.size()));
            if (n <= 0) break;
            got.append(chunk, static_cast<std::size_t>(n));
        }
        // May be shorter than count after a timeout, an end or an error. Callers compare the
        // content, which shows the shortfall.
        return got;
    }
};

// The buffer starts at the full count and is cut to what the library reports, so a short read
// compares as a short text. The budget, in seconds, is passed through and lowered in place.
std::string read_block(serial_handle port, uint32_t count, int32_t *budget) {
    std::string out(count, '\0');
    const uint32_t n = read_serial_block(reinterpret_cast<uint8_t *>(out.data()), port, count, budget);
    out.resize(n);
    return out;
}

int32_t write_block(serial_handle port, const std::string &bytes) {
    return write_serial_block(reinterpret_cast<const uint8_t *>(bytes.data()), port,
                              static_cast<uint32_t>(bytes.size()));
}

class SerialTest : public testing::Test {
protected:
    // A failed ASSERT here skips the test body, but TearDown still runs. It then closes a null
    // port, which close_serial accepts.
    void SetUp() override {
        ASSERT_TRUE(pty.ready());
        port = open_serial(pty.path().c_str());
        ASSERT_NE(port, nullptr);
    }
    void TearDown() override { close_serial(port); }

    DeviceLine pty;
    serial_handle port = nullptr;
};

}  // namespace

TEST(SerialNullHandle, EveryOperationAcceptsIt) {
    EXPECT_EQ(open_serial(nullptr), nullptr);
    EXPECT_EQ(close_serial(nullptr), CloseResult::closed);
    purge_serial(nullptr);
    uint8_t byte = 0;
    int32_t budget = 5;
    EXPECT_EQ(read_serial_block(&byte, nullptr, 1, &budget), 0u);
    EXPECT_EQ(budget, 5);
    EXPECT_EQ(write_serial_block(&byte, nullptr, 1), 0);
}

TEST_F(SerialTest, NothingToReadReturnsAtOnceWithTheBudgetKept) {
    pty.send("abc");
    // Gives the bytes time to reach the port, so that the empty reads below come from the count or
    // the budget and not from a lack of input.
    std::this_thread::sleep_for(20ms);
    struct Case {
        uint32_t count;
        int32_t budget;
    };
    for (const Case c : {Case{0, 5}, Case{3, 0}, Case{3, -2}}) {
        int32_t budget = c.budget;
        const auto start = Clock::now();
        EXPECT_EQ(read_block(port, c.count, &budget), "");
        EXPECT_LT(seconds_since(start), 0.05);
        EXPECT_EQ(budget, c.budget);
    }
    EXPECT_EQ(write_serial_block(reinterpret_cast<const uint8_t *>("x"), port, 0), 0);
    // The bytes were left where they were.
    int32_t budget = 1;
    EXPECT_EQ(read_block(port, 3, &budget), "abc");
}

// The budget falls by the whole seconds that passed while the block came in.
TEST_F(SerialTest, BlockArrivingInPiecesLowersTheBudgetByWholeSeconds) {
    struct Case {
        std::chrono::milliseconds second_piece_after;
        int32_t budget_left;
    };
    for (const Case c : {Case{30ms, 2}, Case{1300ms, 1}}) {
        // Starting about 10 ms into a second, a read of 30 ms crosses no second boundary and keeps
        // the budget at 2, while one of 1300 ms crosses one and leaves 1. Begun late in a second,
        // the short read could cross a boundary too.
        wait_for_next_second();
        std::thread peer([&] {
            pty.send("first piece|");
            std::this_thread::sleep_for(c.second_piece_after);
            pty.send("second piece");
        });
        int32_t budget = 2;
        // The two pieces are 12 bytes each, so the read is complete at 24 and ends with the last
        // byte rather than with the budget.
        EXPECT_EQ(read_block(port, 24, &budget), "first piece|second piece");
        EXPECT_EQ(budget, c.budget_left);
        peer.join();
    }
}

TEST_F(SerialTest, SilentPeerSpendsTheWholeBudget) {
    const auto start = Clock::now();
    int32_t budget = 2;
    EXPECT_EQ(read_block(port, 10, &budget), "");
    const double waited = seconds_since(start);
    EXPECT_EQ(budget, 0);
    // The budget counts seconds of the clock, so the first may be cut short: a read begun at 5.9 s
    // can end soon after 7.0 s.
    EXPECT_GT(waited, 1.0);
    EXPECT_LE(waited, 2.0 + 0.1 + 0.15);  // plus one read call, plus scheduling
}

TEST_F(SerialTest, PartialBlockIsReturnedWhenTheBudgetRunsOut) {
    pty.send("12345");
    int32_t budget = 1;
    EXPECT_EQ(read_block(port, 10, &budget), "12345");
    EXPECT_LE(budget, 0);
}

TEST_F(SerialTest, WritesArriveWhole) {
    for (const std::size_t size : {std::size_t{1300}, std::size_t{300000}}) {
        std::string data(size, '\0');
        // The i / 256 term shifts each run of 256 bytes by one: byte 0 is 0, but byte 256 is 1.
        // Without it the data would repeat every 256 bytes, and a lost or swapped block could go
        // unnoticed.
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
        std::string received;
        // The larger block is more than the port buffers, so the writer waits for room.
        std::thread peer([&] { received = pty.receive(size, 10s); });
        EXPECT_EQ(write_block(port, data), static_cast<int32_t>(size));
        // The peer thread fills received, so it must have ended before the text is compared.
        peer.join();
        // Compared inside EXPECT_TRUE so that a failure prints the sizes, not 300000 bytes of
        // data.
        EXPECT_TRUE(received == data) << "size " << size << ", received " << received.size();
    }
}

TEST_F(SerialTest, PeerThatNeverReadsEndsTheWriteInBoundedTime) {
    alarm(30);  // a write that never ends fails the test instead of hanging it
    const std::string data(256 * 1024, 'w');
    const auto start = Clock::now();
    const double cpu_start = process_cpu_seconds();
    const int32_t result = write_block(port, data);
    const double waited = seconds_since(start);
    const double cpu = process_cpu_seconds() - cpu_start;
    // Either an error or a short count will do. A full count would claim delivery of 262144 bytes
    // that nobody read.
    EXPECT_TRUE(result == -1 || (result >= 0 && result < static_cast<int32_t>(data.size()))) << result;
    // At worst one call that fills the last room and five that take nothing,
    // each limited to 1 ms per byte plus 500 ms.
    EXPECT_LT(waited, 6 * 1.012 + 0.5);
    EXPECT_LT(cpu, 0.1 * waited);
}

TEST_F(SerialTest, HungUpDeviceReadsNothingWithoutSpinning) {
    EXPECT_FALSE(serial_hung_up(port));
    pty.hang_up();
    const auto start = Clock::now();
    const double cpu_start = process_cpu_seconds();
    int32_t budget = 1;
    // Reads of a hung-up line fail at once, so the library has to pause between tries until the
    // budget is gone. The CPU check below would catch a tight loop.
    EXPECT_EQ(read_block(port, 10, &budget), "");
    const double waited = seconds_since(start);
    const double cpu = process_cpu_seconds() - cpu_start;
    EXPECT_EQ(budget, 0);
    // The bound is low because a budget of 1 can run out early when the read starts just before
    // the clock turns a second.
    EXPECT_GT(waited, 0.09);
    EXPECT_LT(cpu, 0.1 * waited);
    EXPECT_TRUE(serial_hung_up(port));
    EXPECT_EQ(write_block(port, "gone"), -1);
}

TEST_F(SerialTest, HungUpDeviceFailsTheWriteAndMarksThePort) {
    pty.hang_up();
    // No read comes first here, so the write itself has to notice the hang-up and mark the port.
    EXPECT_EQ(write_block(port, "gone"), -1);
    EXPECT_TRUE(serial_hung_up(port));
}

TEST_F(SerialTest, RawModeCarriesEveryByteValueBothWays) {
    std::string all(256, '\0');
    // Includes the bytes that a terminal outside raw mode acts on, such as 0x03 (interrupt), 0x0D
    // (carriage return) and 0x11 and 0x13 (flow control).
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<char>(i);

    pty.send(all);
    int32_t budget = 2;
    EXPECT_TRUE(read_block(port, 256, &budget) == all);
    EXPECT_EQ(pty.receive(1, 100ms), "");  // nothing echoed

    EXPECT_EQ(write_block(port, all), 256);
    EXPECT_TRUE(pty.receive(256) == all);
}

TEST_F(SerialTest, PurgeDropsUnreadInputAndKeepsOutput) {
    pty.send("stale");
    EXPECT_EQ(write_block(port, "outgoing"), 8);
    // Input that arrived after the purge would survive it, so the stale bytes get time to arrive
    // first.
    std::this_thread::sleep_for(20ms);
    purge_serial(port);
    EXPECT_EQ(pty.receive(8), "outgoing");
    pty.send("fresh");
    int32_t budget = 1;
    // "stale" is five bytes as well, so leftovers would come back here in place of "fresh".
    EXPECT_EQ(read_block(port, 5, &budget), "fresh");
}

TEST_F(SerialTest, DiscardCountsWhatItDropsAndLeavesTheLineWorking) {
    pty.send("stale bytes");
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(discard_input(port), 11u);
    EXPECT_EQ(discard_input(port), 0u);
    pty.send("fresh");
    int32_t budget = 1;
    EXPECT_EQ(read_block(port, 5, &budget), "fresh");
    EXPECT_FALSE(serial_hung_up(port));
}

// purge_serial hands the test no result, so the log is where its failures show. Both lines must be
// there: a failed first step does not keep the second from being tried.
TEST_F(SerialTest, PurgeOfAHungUpPortLogsBothSteps) {
    test::ScratchDir dir;
    test_hooks::reset_state_logging_to(dir.file("lib.log").c_str());
    pty.hang_up();
    purge_serial(port);
    const std::string log = test::read_file(dir.file("lib.log"));
    EXPECT_NE(log.find("|LIB|erro|PurgeComm error\n"), std::string::npos) << log;
    EXPECT_NE(log.find("|LIB|erro|FlushFileBuffers error\n"), std::string::npos) << log;
    test_hooks::reset_state();
}

TEST(SerialOpen, HeldPortIsRefusedUntilClosed) {
    test::PseudoTerminal pty;
    serial_handle first = open_serial(pty.path().c_str());
    ASSERT_NE(first, nullptr);
    // On Linux a terminal's exclusive mode does not stop a privileged process, so run as root this
    // test shows that the refusal does not rest on that mode alone.
    ASSERT_EQ(geteuid(), 0u) << "the refusal must hold for root as well";
    // Starts as opened, so the check for in_use passes only if the library sets the result on a
    // refusal.
    OpenResult result = OpenResult::opened;
    EXPECT_EQ(open_serial(pty.path().c_str(), &result), nullptr);
    EXPECT_EQ(result, OpenResult::in_use);
    EXPECT_EQ(open_serial("no-such-port", &result), nullptr);
    EXPECT_EQ(result, OpenResult::failed);
    EXPECT_EQ(close_serial(first), CloseResult::closed);
    serial_handle again = open_serial(pty.path().c_str());
    EXPECT_NE(again, nullptr);
    close_serial(again);
}

// Names without a leading "/" live under /dev; either way only the first 27
// characters count.
TEST(SerialOpen, PortNames) {
    test::PseudoTerminal pty;
    test::ScratchDir dir;
    const std::string prefix = dir.file("");
    // Leaves room for at least one filler letter. With a prefix of 20 characters, at27 gets seven
    // "p" and at28 eight "q"; the letters differ so that at28 cut to 27 characters cannot match
    // at27.
    ASSERT_LE(prefix.size(), 26u);
    const std::string at27 = prefix + std::string(27 - prefix.size(), 'p');
    const std::string at28 = prefix + std::string(28 - prefix.size(), 'q');
    ASSERT_EQ(symlink(pty.path().c_str(), at27.c_str()), 0);
    ASSERT_EQ(symlink(pty.path().c_str(), at28.c_str()), 0);

    struct Case {
        std::string name;
        bool opens;
    };
    // substr(5) drops "/dev/", leaving a name that the library must complete itself. Both links
    // lead to the same terminal, so the name alone decides whether a case opens.
    const Case cases[] = {
        {pty.path().substr(5), true},  // "pts/N"
        {pty.path(), true},           {at27, true},
        {at27 + "-and-more", true},   {at28, false},  // its first 27 characters name nothing
        {"no-such-port", false},
    };
    for (const Case &c : cases) {
        serial_handle port = open_serial(c.name.c_str());
        EXPECT_EQ(port != nullptr, c.opens) << c.name;
        // The opening cases share one terminal, so a port left open would make the next of them
        // fail as in use.
        close_serial(port);
    }
}

// A regular file can be opened but takes no line settings, so open_serial fails after the open has
// succeeded and has to undo it.
TEST(SerialOpen, LineSettingsRefusedByANonTerminal) {
    test::ScratchDir dir;
    const std::string path = dir.file("f");  // within the 27 characters of a name
    std::ofstream(path) << "x";
    // More attempts than the library has handles: each failure frees its own.
    for (int i = 0; i < 40; ++i) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(open_serial(path.c_str()), nullptr);
        ASSERT_EQ(testing::internal::GetCapturedStderr(), "SetCommState Error");
    }
    test::PseudoTerminal pty;
    // A real port must still open after the 40 failures, which it could not if they had used up
    // the handles.
    serial_handle port = open_serial(pty.path().c_str());
    EXPECT_NE(port, nullptr);
    close_serial(port);
}
