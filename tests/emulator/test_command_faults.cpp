// Faults by command, as --fault gives them: each one does (or leaves
// undone) what it promises and puts on the line exactly what it promises,
// for as many calls as it is given.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "device_fixture.h"
#include "scratch_dir.h"

using namespace sat_test;
using ziduve::emu::CommandFault;
using ziduve::emu::Emulator;

namespace {

using Kind = CommandFault::Kind;

std::string blocking(int session) {
    char text[64];
    std::snprintf(text, sizeof text, "%06d|BloquearSAT|%s", session, CODE);
    return text;
}

ziduve::emu::Options with_faults(std::vector<std::string> texts) {
    ziduve::emu::Options o = device_options(true);
    for (const std::string &t : texts) {
        std::string error;
        const auto fault = ziduve::emu::parse_fault(t, error);
        if (!fault) throw std::runtime_error(t + ": " + error);
        o.faults.push_back(*fault);
    }
    return o;
}

}  // namespace

TEST(CommandFault, ParsesWhatTheCommandLineGives) {
    struct Case {
        const char *text;
        bool ok;
        std::string command{};
        Kind kind = Kind::reply_lost;
        std::optional<int> count = 1;
        int late_ms = 0, busy = 0;
    };
    const Case cases[] = {
        {"EnviarDadosVenda:reply-lost", true, "EnviarDadosVenda", Kind::reply_lost},
        {"ConsultarSAT:late=2.5:3", true, "ConsultarSAT", Kind::late, 3, 2500},
        {"ConsultarSAT:late=0.001", true, "ConsultarSAT", Kind::late, 1, 1},
        {"TrocarCodigoDeAtivacao:busy=2:*", true, "TrocarCodigoDeAtivacaoSAT", Kind::busy, std::nullopt, 0, 2},
        {"CancelarUltimaVenda:silent:1000000", true, "CancelarUltimaVenda", Kind::silent, 1000000},
        {"ExtrairLogs:noise", true, "ExtrairLogs", Kind::noise},
        {"BloquearSAT:unplug:*", true, "BloquearSAT", Kind::unplug, std::nullopt},
        {"EnviarDadosVenda", false},
        {"Venda:reply-lost", false},
        {"ConsultarSAT:lost", false},
        {"ConsultarSAT:silent=1", false},
        {"ConsultarSAT:late=0", false},
        {"ConsultarSAT:late=3600.5", false},
        {"ConsultarSAT:late=1.2345", false},
        {"ConsultarSAT:late=1.", false},
        {"ConsultarSAT:late=-1", false},
        {"ConsultarSAT:busy=0", false},
        {"ConsultarSAT:busy=1001", false},
        {"ConsultarSAT:busy", false},
        {"ConsultarSAT:noise:0", false},
        {"ConsultarSAT:noise:", false},
        {"ConsultarSAT:noise:2:3", false},
    };
    for (const Case &c : cases) {
        std::string error;
        const auto fault = ziduve::emu::parse_fault(c.text, error);
        ASSERT_EQ(fault.has_value(), c.ok) << c.text << ": " << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.text;
            continue;
        }
        EXPECT_EQ(fault->command, c.command) << c.text;
        EXPECT_EQ(fault->kind, c.kind) << c.text;
        EXPECT_EQ(fault->count, c.count) << c.text;
        EXPECT_EQ(fault->late.count(), c.late_ms) << c.text;
        EXPECT_EQ(fault->busy, c.busy) << c.text;
    }
}

// busy=1:2 is two rounds of one refusal and the call that works (which
// the script may take, as no fault does); a sale
// refused busy is refused in the six-field layout and issues nothing, and
// the call that ends a round passes to the command's next fault.
TEST(CommandFault, BusyRefusesThenWorksForEachRound) {
    Emulator sat(with_faults({"ConsultarSAT:busy=1:2", "EnviarDadosVenda:busy=2", "EnviarDadosVenda:reply-lost"}));
    LineClient client(sat.port_path());
    // The script waits for a call that no fault takes.
    sat.script(ziduve::emu::Behaviour::verbatim("000007|scripted"));
    const std::string busy = "000007|08098|SAT em processamento. Tente novamente.||";
    const std::string working = "000007|08000|SAT em Operação||";
    for (const std::string &expected : {busy, std::string("000007|scripted"), busy, working, working})
        EXPECT_EQ(client.exchange("000007|ConsultarSAT"), expected);

    const std::string sale = example("cfe-venda.xml");
    for (int session : {1, 2})
        EXPECT_EQ(client.exchange(sale_request(session, CODE, sale)),
                  "00000" + std::to_string(session) + "|06098|0000|SAT em processamento. Tente novamente.||");
    EXPECT_EQ(sat.device_state().last_number, 0) << "nothing issued while busy";
    client.send(sale_request(3, CODE, sale), 3);  // works, and its reply is lost
    client.send(sale_request(4, CODE, sale), 4);
    const auto reply = client.read_frame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->seq, 4) << "no reply to the third sale";
    EXPECT_EQ(decode_sale(reply->body).tail.at(2).substr(34, 6), "000002") << "the lost reply's sale was issued";
}

// The work is done when the request is read; the reply leaves `late`
// after that, and a request read meanwhile is carried out at once and
// answered right behind the late reply.
TEST(CommandFault, LateReplyComesAfterItsTimeAheadOfTheNextOne) {
    Emulator sat(device_options(true));
    sat.add_fault(CommandFault{.command = "BloquearSAT", .kind = Kind::late, .late = std::chrono::seconds{2}});
    LineClient client(sat.port_path());
    client.send(blocking(1), 1);
    client.send("000002|ConsultarSAT", 2);
    const auto second = sat.wait_for_request(2, REPLY_WAIT);
    ASSERT_TRUE(second);
    EXPECT_TRUE(sat.device_state().blocked) << "carried out on arrival";

    const auto late = client.read_frame();
    const auto arrived = std::chrono::steady_clock::now();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->seq, 1);
    EXPECT_EQ(split_fields(late->body)[1], "16000");
    EXPECT_GE(arrived - sat.requests()[0].received, std::chrono::seconds{2});
    const auto next = client.read_frame();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->seq, 2);
    EXPECT_EQ(split_fields(next->body)[1], "08000");
}

// Neither answers; reply-lost carries the command out, silent does not.
// The request behind each is answered first, so nothing came for it.
TEST(CommandFault, ReplyLostActsSilentDoesNot) {
    for (const char *kind : {"reply-lost", "silent"}) {
        Emulator sat(with_faults({std::string("BloquearSAT:") + kind}));
        LineClient client(sat.port_path());
        client.send(blocking(1), 1);
        client.send("000002|ConsultarSAT", 2);
        const auto reply = client.read_frame();
        ASSERT_TRUE(reply) << kind;
        EXPECT_EQ(reply->seq, 2) << kind;
        EXPECT_EQ(sat.device_state().blocked, std::string(kind) == "reply-lost") << kind;
        EXPECT_FALSE(sat.requests().at(0).reply) << kind;
        EXPECT_EQ(split_fields(client.exchange(blocking(3)))[1], sat.device_state().blocked ? "16002" : "16000")
            << kind << ": one call only";
    }
}

TEST(CommandFault, NoiseGoesRightAheadOfTheReply) {
    Emulator sat(with_faults({"ConsultarSAT:noise:*"}));
    LineClient client(sat.port_path());
    for (const uint8_t seq : {uint8_t{3}, uint8_t{4}}) {
        client.send("000005|ConsultarSAT", seq);
        EXPECT_EQ(client.read_bytes(ziduve::emu::NOISE.size(), REPLY_WAIT), ziduve::emu::NOISE);
        const auto reply = client.read_frame();
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->checksum_ok);
        EXPECT_EQ(reply->seq, seq);
        EXPECT_EQ(reply->body, "000005|08000|SAT em Operação||");
    }
}

// The line hangs up instead of answering, the command undone; with
// replug_after a fresh port comes up behind the link and is announced.
TEST(CommandFault, UnplugHangsUpAndTheDeviceComesBack) {
    ziduve::test::ScratchDir dir;
    auto options = with_faults({"BloquearSAT:unplug"});
    options.link = (dir.path() / "sat").string();
    options.replug_after = std::chrono::milliseconds{100};
    std::mutex mutex;
    std::condition_variable changed;
    std::string announced;
    options.on_plugged = [&](const std::string &port) {
        std::lock_guard lock(mutex);
        announced = port;
        changed.notify_all();
    };
    Emulator sat(std::move(options));
    {
        LineClient client(sat.path());
        client.send(blocking(1), 1);
        EXPECT_TRUE(client.hung_up(REPLY_WAIT));
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, REPLY_WAIT, [&] { return !announced.empty(); }));
    }
    EXPECT_EQ(announced, sat.port_path());
    EXPECT_FALSE(sat.device_state().blocked) << "not carried out";
    LineClient client(sat.path());
    EXPECT_EQ(split_fields(client.exchange(blocking(2)))[1], "16000");
}
