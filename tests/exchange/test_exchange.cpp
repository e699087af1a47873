// One exchange with the device through the loaded library: the request
// frame it writes, the reply text it returns, the sequence numbers, its log
// lines, the read budgets and the size limits of its areas.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rig.h"

using namespace ziduve::test;
using ziduve::emu::Behaviour;

TEST(Exchange, RequestFrameAndReplyText) {
    Rig rig({.keep_open = true, .log_enable = false});
    struct Case {
        int session;
        std::string request;
    };
    const Case cases[] = {
        {42, "000042|ConsultarSAT"},
        {-5, "-00005|ConsultarSAT"},
        {1234567, "1234567|ConsultarSAT"},
    };
    uint8_t seq = 0;  // the first call after load sends 0
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        const std::size_t before = rig.sat().request_count();
        const std::string reply = rig.lib().ConsultarSAT(c.session);
        const auto request = rig.request(before + 1);
        EXPECT_EQ(request.frame, request_frame(seq++, c.request));
        ASSERT_TRUE(request.reply.has_value());
        EXPECT_EQ(reply, *request.reply) << "the reply text is the frame's body, nothing more";
    }
    EXPECT_EQ(rig.request(1).frame,
              std::string("\x01\x00\x00\x00\x13\x00\x00\x00", 8) + "000042|ConsultarSAT" + "\x58");
    EXPECT_EQ(*rig.request(1).reply, ANSWER_42);
}

// The sequence number runs 0..255 and round again, one step per call, also
// for a call that never got a port.
TEST(Exchange, SequenceNumbersWrapAndAFailedOpenTakesOne) {
    Rig rig({.keep_open = false, .log_enable = false});
    rig.sat().remove_port();
    EXPECT_STREQ(rig.lib().ConsultarSAT(42), TEXT_OPEN_FAILED);  // sequence 0
    rig.sat().plug();
    for (int call = 2; call <= 257; ++call) ASSERT_STREQ(rig.lib().ConsultarSAT(42), ANSWER_42) << "call " << call;
    const auto requests = rig.sat().requests();
    ASSERT_EQ(requests.size(), 256u);
    EXPECT_EQ(requests.front().seq, 1) << "the failed call used up 0";
    EXPECT_EQ(requests[254].seq, 255) << "the 256th call";
    EXPECT_EQ(requests[255].seq, 0) << "the 257th call";
}

// With KEEP_OPEN 0 a command opens the port, sends, receives and closes it;
// level 2 logs the whole reply in place of its summary.
TEST(Exchange, LogOfACommandAtLevelOneAndTwo) {
    Rig rig({.keep_open = false, .log_level = 1});
    rig.take_log();  // the load's lines
    const std::string pid = std::to_string(getpid());

    const std::string args = "LIB-SAT|info|ConsultarSAT:42 (args=none)";
    const std::string sent = "LIB-SAT|info|ConsultarSAT:42 mensagem enviada (pid=" + pid + ")";
    const std::string received = "SAT-LIB|info|ConsultarSAT:42 mensagem recebida ";

    EXPECT_STREQ(rig.lib().ConsultarSAT(42), ANSWER_42);
    EXPECT_EQ(rig.take_log(),
              (std::vector<std::string>{args, rig.opened(), sent, received + "(EEEEE=08000; mensagem=SAT em Operação)",
                                        rig.closed()}));
    EXPECT_FALSE(rig.port_held());

    rig.write_ini({.keep_open = false, .log_level = 2});
    EXPECT_STREQ(rig.lib().ConsultarSAT(42), ANSWER_42);
    EXPECT_EQ(rig.take_log(),
              (std::vector<std::string>{args, rig.opened(), sent, received + "(" + ANSWER_42 + ")", rig.closed()}));

    // No port is open now; unloading still closes, and says so.
    rig.unload();
    EXPECT_EQ(rig.take_log(), std::vector<std::string>{rig.closed()});
}

// The timeout is taken before the file is re-read, so a new value counts
// from the command after; the log settings count at once.
TEST(Exchange, TimeoutChangedInTheFileCountsFromTheNextCommandTheLogAtOnce) {
    Rig rig({.keep_open = true, .log_enable = false});
    rig.write_ini({.keep_open = true, .log_enable = true, .timeouts = {{"ConsultarSAT", 6}}});
    const auto late = Behaviour::delayed(3500ms);  // beyond 3 s, within 6 s

    rig.sat().script(late);
    const auto start = Clock::now();
    EXPECT_STREQ(rig.lib().ConsultarSAT(42), TEXT_TIMEOUT) << "still the 3 s read at load";
    EXPECT_LT(seconds_since(start), 3.5);
    const auto log = rig.take_log();
    EXPECT_EQ(log.front(), "LIB-SAT|info|ConsultarSAT:42 (args=none)") << "logging is on for this very command";
    EXPECT_LOGGED(log, "LIB|erro|ConsultarSAT:42 timeout na comunicacao com o dispositivo.");

    // The late reply to 42 comes in during this call and is passed over.
    rig.sat().script(late);
    EXPECT_EQ(std::string(rig.lib().ConsultarSAT(43)), "000043|08000|SAT em Operação||") << "6 s now";
}

// A header read that got every byte it asked for is taken even when the
// budget ran out in that very second: the reply came in time. The reply is
// timed to land just behind the third boundary of the monotonic second
// (steady_clock's) after the read began, while the read still waits, which
// a budget counted in whole seconds of that clock would have refused.
TEST(Exchange, CompleteHeaderInTheLastSecondOfTheBudgetIsTaken) {
    Rig rig({.keep_open = true, .log_enable = false});
    bool taken = false;
    // A reply delayed by the scheduler past the read's end times out
    // whatever the library does; another try then uses a fresh session,
    // so that the late reply is passed over.
    for (int attempt = 0; attempt < 3 && !taken; ++attempt) {
        const int session = 42 + attempt;
        const auto second = std::chrono::floor<std::chrono::seconds>(Clock::now().time_since_epoch());
        const Clock::time_point start{second + 1s + 60ms};
        const Clock::time_point arrival{second + 4s + 20ms};
        rig.sat().script(Behaviour::delayed(std::chrono::duration_cast<std::chrono::milliseconds>(arrival - start)));
        std::this_thread::sleep_until(start);
        const std::size_t before = rig.sat().request_count();
        const std::string result = rig.lib().ConsultarSAT(session);
        const auto request = rig.request(before + 1);
        ASSERT_LT(request.received - start, 500ms) << "the read must begin in the second it was timed for";
        if (result == TEXT_TIMEOUT) continue;
        ASSERT_EQ(result, *request.reply);
        taken = true;
    }
    EXPECT_TRUE(taken) << "a complete header in the budget's last second was refused as a timeout";
}

// The frame area holds requests of up to 1,048,567 bytes; a longer one is
// not sent, and the call still takes its sequence number.
TEST(Exchange, RequestsBeyondTheFrameAreaAreNotSent) {
    Rig rig({.keep_open = true});
    const std::string prefix = "000042|ComunicarCertificadoICPBRASIL|" + std::string(CODE) + "|";
    const std::string fits(MAX_REQUEST - prefix.size(), 'M');
    rig.take_log();

    rig.sat().script(Behaviour::verbatim("000042|05000|Certificado transmitido||"));
    EXPECT_STREQ(rig.lib().ComunicarCertificadoICPBRASIL(42, CODE, fits.c_str()),
                 "000042|05000|Certificado transmitido||");
    const auto sent = rig.request(1);
    EXPECT_EQ(sent.data.size(), MAX_REQUEST);
    EXPECT_EQ(sent.data, prefix + fits);
    rig.take_log();

    const std::string too_long = fits + "M";
    const std::string two_megabytes(2u << 20, 'M');
    for (const std::string *certificate : {&too_long, &two_megabytes}) {
        SCOPED_TRACE(certificate->size());
        EXPECT_STREQ(rig.lib().ComunicarCertificadoICPBRASIL(42, CODE, certificate->c_str()), TEXT_REQUEST_TOO_LONG);
        EXPECT_LOGGED(rig.take_log(),
                      "LIB|erro|ComunicarCertificadoICPBRASIL:42 requisicao maior que o limite do protocolo.");
    }
    EXPECT_STREQ(rig.lib().ConsultarSAT(42), ANSWER_42);
    const auto requests = rig.sat().requests();
    ASSERT_EQ(requests.size(), 2u) << "nothing of the refused requests reached the device";
    EXPECT_EQ(requests[1].seq, 3) << "each refused call used up a sequence number";
}

// The summary of a received message holds at most 5 characters of the
// result code, 4 of the second field and 255 of the message.
TEST(Exchange, ReceivedMessageSummaryCutsItsFields) {
    Rig rig({.keep_open = true});
    const std::string message(300, 'm');
    rig.take_log();

    rig.sat().script(Behaviour::verbatim("000042|0800012|" + message + "|tail"));
    rig.lib().ConsultarSAT(42);
    EXPECT_LOGGED(rig.take_log(), "SAT-LIB|info|ConsultarSAT:42 mensagem recebida (EEEEE=08000; mensagem=" +
                                      message.substr(0, 255) + ")");

    rig.sat().script(Behaviour::verbatim("000042|0700099|CCCCCC|" + message + "|tail"));
    rig.lib().CancelarUltimaVenda(42, CODE, "CFe35", "<CFeCanc/>");
    EXPECT_LOGGED(rig.take_log(),
                  "SAT-LIB|info|CancelarUltimaVenda:42 mensagem recebida (EEEEE=07000; CCCC=CCCC; "
                  "mensagem=" +
                      message.substr(0, 255) + ")");
}
