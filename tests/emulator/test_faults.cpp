// Scripted faults: each one puts on the line the bytes it promises, and the
// line itself can be unplugged, plugged again and removed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "device_fixture.h"

using namespace sat_test;
using ziduve::emu::Behaviour;
using ziduve::emu::Prefix;
using ziduve::emu::Split;

namespace {

// Session 42 heads both the request and ANSWER. ANSWER splits at the bars into five fields, the
// last two empty.
const std::string STATUS = "000042|ConsultarSAT";
const std::string ANSWER = "000042|08000|SAT em Operação||";

// Reads the target stored in the link without following it, so it works on a link that leads
// nowhere; it throws when the path is not a symbolic link.
std::string symlink_target(const std::filesystem::path &link) { return std::filesystem::read_symlink(link).string(); }

}  // namespace

// Each script() call queues a behaviour for one request, so the third request finds the queue
// empty and gets the default, the plain answer.
TEST_F(NewSat, ScriptAppliesInOrderThenTheDefault) {
    sat.script(Behaviour::verbatim("000042|first"));
    sat.script(Behaviour::verbatim("000042|second"));
    EXPECT_EQ(ask(STATUS), "000042|first");
    EXPECT_EQ(ask(STATUS), "000042|second");
    EXPECT_EQ(ask(STATUS), ANSWER);
    sat.set_default(Behaviour::verbatim("000042|always"));
    EXPECT_EQ(ask(STATUS), "000042|always");
    EXPECT_EQ(ask(STATUS), "000042|always");
    // Drops the default set above as well as the queue: the next answer is the plain one again,
    // not "always".
    sat.clear_script();
    EXPECT_EQ(ask(STATUS), ANSWER);
}

TEST_F(ActiveSat, SilentDeviceStillActsOnTheRequest) {
    sat.script(Behaviour::silent());
    client.send(std::string("000050|BloquearSAT|") + CODE, 3);
    EXPECT_EQ(client.read_bytes(1, 300ms), "");
    // With no reply to wait for, the request log is what tells the test that the device has taken
    // the command; the entry and the state are read only after that.
    ASSERT_TRUE(sat.wait_for_request(1, REPLY_WAIT));
    EXPECT_FALSE(sat.requests()[0].reply);
    EXPECT_TRUE(sat.device_state().blocked) << "the reply is lost, the command was carried out";
}

TEST_F(NewSat, DelayHoldsBackTheWholeReply) {
    sat.script(Behaviour::delayed(400ms));
    client.send(STATUS, 1);
    // The 250 ms window ends well before the 400 ms delay. The read below then wants the whole
    // frame, so a reply that lost its first bytes would fail too.
    EXPECT_EQ(client.read_bytes(1, 250ms), "") << "nothing before the delay";
    EXPECT_EQ(client.read_bytes(reply_frame(ANSWER, {.seq = 1}).size(), REPLY_WAIT), reply_frame(ANSWER, {.seq = 1}));
}

TEST_F(NewSat, SplitPausesInsideTheFrame) {
    // 13 is the length of the frame header, so the pause falls between the header and the first
    // byte of the body.
    sat.script(Behaviour{.splits = {Split{13, 400ms}}});
    client.send(STATUS, 2);
    const std::string expected = reply_frame(ANSWER, {.seq = 2});
    EXPECT_EQ(client.read_bytes(expected.size(), 250ms), expected.substr(0, 13)) << "the header, then a pause";
    EXPECT_EQ(client.read_bytes(expected.size() - 13, REPLY_WAIT), expected.substr(13));
}

TEST_F(NewSat, PrefixesGoAheadOfTheReply) {
    const std::string good = reply_frame(ANSWER, {.seq = 9});
    std::string bad_sum = good;
    // The sum is done on the unsigned value and cast back, so a last byte of 255 wraps to 0 and
    // still differs from the good one.
    bad_sum.back() = char(static_cast<unsigned char>(bad_sum.back()) + 1);
    const std::string ack = std::string(1, char(0x06)) + char(9) + std::string(11, '\0');
    const std::string dc1 = std::string(1, char(0x11)) + char(9) + std::string(11, '\0');
    const std::string nak = std::string(1, char(0x15)) + char(9) + std::string(11, '\0');
    const std::string syn = std::string(1, char(0x16)) + char(9) + std::string(11, '\0');
    // The last four header bytes are the body length, low byte first: 3 MiB is 0x00300000, hence
    // 0, 0, 0x30, 0.
    const std::string oversized_header = std::string{char(1), char(9), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x30, 0};
    const struct {
        const char *name;
        // Without a number, other_session() answers for the session one below the request's, 41
        // for 42; with 7 it answers for 000007.
        Prefix prefix;
        std::string bytes;
    } cases[] = {
        {"bad checksum", Prefix::bad_checksum(), bad_sum},
        {"ACK", Prefix::control(0x06), ack},
        {"DC1", Prefix::control(0x11), dc1},
        {"NAK", Prefix::control(0x15), nak},
        {"SYN", Prefix::control(0x16), syn},
        {"other session", Prefix::other_session(), reply_frame("000041|08000|SAT em Operação||", {.seq = 9})},
        {"chosen session", Prefix::other_session(0ms, 7), reply_frame("000007|08000|SAT em Operação||", {.seq = 9})},
        {"garbage", Prefix::garbage(std::string("\xFF\x00zz", 4)), std::string("\xFF\x00zz", 4)},
        {"3 MiB header", Prefix::header_only(3u << 20), oversized_header},
    };
    for (const auto &c : cases) {
        sat.script(Behaviour{.before = {c.prefix}});
        client.send(STATUS, 9);
        // Asks for prefix and reply together, so a missing, misplaced or altered prefix shows as a
        // difference. A passing case leaves none of the expected bytes unread for the next one.
        EXPECT_EQ(client.read_bytes(c.bytes.size() + good.size(), 1s), c.bytes + good) << c.name;
    }
}

TEST_F(NewSat, GapAfterAPrefixKeepsTheReplyOffTheLine) {
    // A host that purges its input after the bad frame keeps the reply only
    // when it comes after the gap.
    sat.script(Behaviour{.before = {Prefix::bad_checksum(400ms)}});
    client.send(STATUS, 4);
    const std::string good = reply_frame(ANSWER, {.seq = 4});
    // Bad and good frames have the same length. Asking for two and getting one within 250 ms shows
    // that the second is still held back by the 400 ms gap.
    EXPECT_EQ(client.read_bytes(2 * good.size(), 250ms).size(), good.size()) << "only the bad frame at first";
    EXPECT_EQ(client.read_bytes(good.size(), REPLY_WAIT), good);
}

TEST_F(NewSat, BodyOfAnExactSizeIsAValidReplyPadded) {
    constexpr std::size_t size = 2097138;
    sat.script(Behaviour{.body_size = size});
    client.send(STATUS, 5);
    const auto reply = client.read_frame(5s);
    ASSERT_TRUE(reply);
    // The length declared in the header and the bytes that arrived are checked apart, since one
    // can be right without the other.
    EXPECT_EQ(reply->length, size);
    ASSERT_EQ(reply->body.size(), size);
    EXPECT_TRUE(reply->checksum_ok);
    EXPECT_EQ(reply->body.substr(0, ANSWER.size()), ANSWER);
    // Everything after the normal answer up to the last byte must be a space; npos means that no
    // other character was found.
    EXPECT_EQ(reply->body.find_first_not_of(' ', ANSWER.size()), std::string::npos);
}

TEST_F(NewSat, OversizedBodyWithOrWithoutItsBytes) {
    constexpr std::size_t size = 3u << 20;
    sat.script(Behaviour{.body_size = size});
    client.send(STATUS, 6);
    const auto full = client.read_frame(5s);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->length, size);
    EXPECT_TRUE(full->checksum_ok);

    // Cutting after 13 bytes leaves a header that still declares 3 MiB. read_frame must hand back
    // that header with an empty body once its 300 ms are over, not report that no frame came.
    sat.script(Behaviour{.body_size = size, .cut_after = std::size_t{13}});
    client.send(STATUS, 7);
    const auto header_only = client.read_frame(300ms);
    ASSERT_TRUE(header_only);
    EXPECT_EQ(header_only->length, size);
    EXPECT_EQ(header_only->body, "") << "the header alone";
}

TEST_F(NewSat, HangUpInTheMiddleOfAReply) {
    // 20 bytes are the 13 of the header and the first 7 of the body, "000042|", so the line drops
    // right after the session number.
    sat.script(Behaviour{.cut_after = std::size_t{20}, .hang_up = true});
    client.send(STATUS, 8);
    // Asks for more bytes than the whole reply has, so anything sent past the cut would show up
    // here.
    EXPECT_EQ(client.read_bytes(100, REPLY_WAIT), reply_frame(ANSWER, {.seq = 8}).substr(0, 20));
    EXPECT_TRUE(client.hung_up(REPLY_WAIT));
    EXPECT_FALSE(sat.plugged());

    sat.plug();
    // The old client's line has hung up, so a new client opens the path the emulator reports after
    // plug().
    LineClient again(sat.port_path());
    EXPECT_EQ(again.exchange(STATUS), ANSWER);
}

TEST_F(NewSat, NotReadingLetsTheHostsWritesBlock) {
    sat.set_reading(false);
    const int flags = fcntl(client.fd(), F_GETFL);
    // Without O_NONBLOCK the write that finds the line full would hang the test; with it the write
    // fails and ends the loop.
    ASSERT_EQ(fcntl(client.fd(), F_SETFL, flags | O_NONBLOCK), 0);
    const std::string filler(4096, 'x');  // no frame: the device skips it when it reads again
    std::size_t written = 0;
    // The 1 MiB cap, 256 full writes, ends the loop even when the line keeps taking bytes; the
    // check below then fails.
    while (written < (1u << 20)) {
        const ssize_t n = ::write(client.fd(), filler.data(), filler.size());
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    EXPECT_LT(written, 1u << 20) << "a write stopped taking bytes";
    sat.set_reading(true);
    EXPECT_EQ(ask(STATUS), ANSWER);
}

TEST_F(NewSat, BadRequestFramesAreIgnored) {
    std::string bad = request_frame(1, STATUS);
    // XOR with a value other than zero changes the checksum whatever it was.
    bad.back() = char(static_cast<unsigned char>(bad.back()) ^ 0x55);
    client.send_raw(bad);
    EXPECT_EQ(client.read_bytes(1, 300ms), "");
    EXPECT_EQ(sat.bad_frames(), 1u);
    EXPECT_EQ(sat.request_count(), 0u);

    // Noise ahead of a frame is skipped; a frame left unfinished is dropped
    // after a pause, so the next one is read from its start.
    client.send_raw("noise");
    EXPECT_EQ(ask(STATUS), ANSWER);
    client.send_raw(request_frame(2, STATUS).substr(0, 10));
    // This silence does two jobs: it shows that ten bytes of a frame get no answer, and it gives
    // the device the pause after which it drops them.
    EXPECT_EQ(client.read_bytes(1, 700ms), "");
    EXPECT_EQ(ask(STATUS), ANSWER);
    // Only the two ask() calls count; the damaged frame and the unfinished one never became
    // requests.
    EXPECT_EQ(sat.request_count(), 2u);
}

// A host that dies in the middle of a frame leaves its first bytes on the
// line; the next host's request, right behind them, is still answered:
// after the gap when the two together are shorter than the dead frame
// declared, at once when they complete it (with a bad checksum).
TEST(Line, FrameLeftIncompleteGivesWayToTheNextHostsRequest) {
    std::vector<ziduve::emu::DroppedBytes> dropped;
    std::mutex dropped_mutex;
    ziduve::emu::Options options;
    options.on_dropped = [&](const ziduve::emu::DroppedBytes &d) {
        // The emulator may call this while the test body reads the list, so both sides take the
        // mutex.
        std::lock_guard lock(dropped_mutex);
        dropped.push_back(d);
    };
    // Declared after the list and the mutex so that it is destroyed first: the callback holds
    // references to both.
    ziduve::emu::Emulator sat(options);
    // The body is 4040 bytes, so 100 bytes of its frame plus a whole status request stay far short
    // of the length declared.
    const std::string long_request = "000001|ConfigurarInterfaceDeRede|codigo|" + std::string(4000, 'x');
    const struct {
        const char *name;
        std::size_t sent;  // bytes of the long request's frame sent before the host died
        ziduve::emu::DroppedBytes::Why why;
    } cases[] = {
        {"shorter than declared", 100, ziduve::emu::DroppedBytes::Why::incomplete},
        {"completed by the next request", request_frame(1, long_request).size() - 10,
         ziduve::emu::DroppedBytes::Why::bad_checksum},
    };
    for (const auto &c : cases) {
        {
            // The inner block closes the dying client before the next one opens the line.
            LineClient dying(sat.port_path());
            dying.send_raw(request_frame(1, long_request).substr(0, c.sent));
        }
        std::this_thread::sleep_for(100ms);  // the next host's program starts
        LineClient next(sat.port_path());
        EXPECT_EQ(next.exchange(STATUS, 2s), ANSWER) << c.name;
        std::lock_guard lock(dropped_mutex);
        ASSERT_EQ(dropped.size(), 1u) << c.name;
        EXPECT_EQ(dropped[0].why, c.why) << c.name;
        // Only the dead host's bytes count as dropped. In the second case the ten bytes that
        // completed its frame belong to the next request, and must be given back to it for the
        // answer to come.
        EXPECT_EQ(dropped[0].bytes, c.sent) << c.name;
        // Each case expects exactly one entry, so the list starts empty for the next one.
        dropped.clear();
    }
    EXPECT_EQ(sat.request_count(), 2u);
}

TEST(Line, UnplugPlugAndRemoveThePort) {
    ScratchDir dir;
    const auto link = dir.path() / "sat";
    {
        // The block ends the emulator's life before the last check, which looks at what its
        // destructor leaves behind.
        ziduve::emu::Emulator sat(ziduve::emu::Options{.link = link.string()});
        EXPECT_EQ(sat.path(), link.string());
        EXPECT_EQ(symlink_target(link), sat.port_path());
        LineClient before(link.string());
        EXPECT_EQ(before.exchange(STATUS), ANSWER);

        sat.unplug();
        EXPECT_TRUE(before.hung_up(REPLY_WAIT));
        EXPECT_FALSE(sat.plugged());
        EXPECT_TRUE(std::filesystem::is_symlink(link)) << "unplugging leaves the name";
        // ... which leads nowhere, not to the pseudo-terminal number that
        // another program may be given next.
        errno = 0;
        // O_NOCTTY keeps a terminal from becoming the test's controlling one, should the open
        // succeed against expectation.
        EXPECT_EQ(::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC), -1);
        EXPECT_EQ(errno, ENOENT);

        sat.plug();
        EXPECT_EQ(symlink_target(link), sat.port_path());
        LineClient after(link.string());
        EXPECT_EQ(after.exchange(STATUS), ANSWER);

        sat.remove_port();
        EXPECT_FALSE(std::filesystem::is_symlink(link));
        // remove_port() is not final: plugging again makes the link anew.
        sat.plug();
        EXPECT_TRUE(std::filesystem::is_symlink(link));
    }
    EXPECT_FALSE(std::filesystem::is_symlink(link)) << "the emulator takes its link away";
}
