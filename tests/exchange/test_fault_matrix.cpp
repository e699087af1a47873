// The exchange against a faulty device, one row per fault: what the call
// returns, the failure it logs, how long it takes (and that it sleeps while
// it waits), whether it leaves the port open, and that the next command on
// a healthy device succeeds.
// Every row runs in a process of its own, so the rows that wait out a
// read budget run side by side.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rig.h"

using namespace ziduve::test;
using ziduve::emu::Behaviour;
using ziduve::emu::Prefix;

namespace {

const std::string TIMED_OUT = "timeout na comunicacao com o dispositivo.";
const std::string NO_CONNECTION = "falha na conexao com o dispositivo.";
const std::string SHORT_READ = "falha no recebimento dos dados do dispositivo.";
const std::string TOO_LONG = "requisicao maior que o limite do protocolo.";
const std::string PORT_IN_USE = "falha na conexao com o dispositivo (porta em uso).";

// Where the faulty call leaves the port: still open (the next command
// opens nothing) or closed (the next command opens it).
enum class Port { open, closed };

using Log = std::vector<std::string>;

struct FaultRow {
    std::string name;
    bool keep_open = false;
    std::function<void(Rig &)> arrange{};
    // The faulty call; empty: ConsultarSAT(42).
    std::function<const char *(Library &)> call{};
    std::string command = "ConsultarSAT";
    // Empty: the call succeeds with the reply that the device framed.
    std::string result{};
    // The message of the failure line; empty on success.
    std::string failure{};
    Port port = Port::closed;
    double min_seconds = 0, max_seconds = 1;
    // The call sleeps while it waits: the CPU time of the calling thread,
    // on which the library does all its work, stays under a tenth of the
    // time the call takes.
    bool idle_wait = false;
    // Row-specific checks on the faulty call's log.
    std::function<void(Rig &, const Log &)> check{};
    // Makes the device healthy again before the next command.
    std::function<void(Rig &)> heal{};
    // The call starts this many milliseconds into a second of the monotonic
    // clock (the library's and steady_clock's).
    std::optional<int> start_phase_ms{};
};

void wait_for_phase(int phase_ms) {
    const auto now = Clock::now().time_since_epoch();
    const auto second = std::chrono::floor<std::chrono::seconds>(now);
    auto at = second + std::chrono::milliseconds(phase_ms);
    if (at <= now) at += 1s;
    std::this_thread::sleep_until(Clock::time_point(at));
}

const std::string CERTIFICATE_256K(256u << 10, 'M');
const std::string CERTIFICATE_2M(2u << 20, 'M');

const char *send_certificate(Library &lib, const std::string &certificate) {
    return lib.ComunicarCertificadoICPBRASIL(42, CODE, certificate.c_str());
}

// A process of our own that stops this one for longer than the whole read
// budget once the call is waiting for its reply, as a host suspended in
// the middle of a call would be.
pid_t stopper = -1;

void suspend_this_process_soon(std::chrono::milliseconds after, std::chrono::milliseconds for_how_long) {
    const pid_t parent = getpid();
    stopper = fork();
    ASSERT_GE(stopper, 0);
    if (stopper == 0) {
        const auto nap = [](std::chrono::milliseconds ms) {
            timespec t{static_cast<time_t>(ms.count() / 1000), static_cast<long>(ms.count() % 1000) * 1000000L};
            while (nanosleep(&t, &t) != 0) {}
        };
        nap(after);
        kill(parent, SIGSTOP);
        nap(for_how_long);
        kill(parent, SIGCONT);
        _exit(0);
    }
}

void reap_stopper() {
    int status = 0;
    if (stopper > 0) waitpid(stopper, &status, 0);
    stopper = -1;
}

// Both lines are in the log, the first ahead of the second.
bool in_order(const Log &log, const std::string &first, const std::string &second) {
    const auto a = std::find(log.begin(), log.end(), first);
    const auto b = std::find(log.begin(), log.end(), second);
    return a != log.end() && b != log.end() && a < b;
}

void script(Rig &rig, Behaviour b) { rig.sat().script(std::move(b)); }

std::string discarded_line(const std::string &command, std::size_t count) {
    return "LIB|info|" + command + ":42 " + std::to_string(count) + " bytes pendentes descartados antes do envio.";
}

// A command at session 41 that leaves bytes in the port behind its reply;
// its own lines are not the faulty call's.
const std::string STRAY_BYTES("\r\n\0\xFFnoise", 10);

void stray_bytes_behind_a_reply(Rig &rig) {
    script(rig, Behaviour{.trailer = STRAY_BYTES});
    script(rig, Behaviour::verbatim("000042|06000|0000|Emitido com sucesso + conteúdo notas.|"));
    EXPECT_STREQ(rig.lib().ConsultarSAT(41), "000041|08000|SAT em Operação||");
    std::this_thread::sleep_for(500ms);  // the stray bytes are in the port
    rig.sat().clear_requests();
    rig.take_log();
}

// ConsultarSAT(41) gives up within its 3 s; its reply comes at 3.5 s and
// stays in the port. The frame's size, for the discard line.
std::size_t late_frame_size = 0;

void late_reply_left_in_the_port(Rig &rig) {
    script(rig, Behaviour::delayed(3500ms));
    EXPECT_STREQ(rig.lib().ConsultarSAT(41), TEXT_TIMEOUT);
    const auto late = rig.request(1);
    ASSERT_TRUE(late.reply.has_value());
    late_frame_size = 13 + late.reply->size() + 1;
    std::this_thread::sleep_until(late.received + 3500ms + 300ms);
    rig.sat().clear_requests();
    rig.take_log();
}

std::function<void(Rig &, const Log &)> late_reply_discarded(std::string command) {
    return [command](Rig &rig, const Log &log) {
        EXPECT_EQ(rig.request(1).command, command);
        // A port kept open holds the late reply until the discard before the
        // request; one let go after the timeout is purged when it is opened.
        if (rig.options().keep_open == true) {
            EXPECT_LOGGED(log, discarded_line(command, late_frame_size));
        }
        for (const std::string &line : log) EXPECT_EQ(line.find("000041"), std::string::npos) << line;
    };
}

// Another opener of the device's port that takes the same lock as the
// library.
int holder_fd = -1;

// ConsultarSAT(41) gives up within its 3 s while the device is still busy
// with it: its reply goes out only once the device has read the next
// request, ahead of that request's own reply.
void reply_in_flight_behind_a_timeout(Rig &rig) {
    script(rig, Behaviour{.after_next_request = true});
    EXPECT_STREQ(rig.lib().ConsultarSAT(41), TEXT_TIMEOUT);
    rig.sat().clear_requests();
    rig.take_log();
}

// The late reply came, was passed over without a purge, and was logged
// without its content.
std::function<void(Rig &, const Log &)> late_reply_dropped(std::string command) {
    return [command](Rig &rig, const Log &log) {
        EXPECT_EQ(rig.request(1).command, command);
        const std::string prefix = "LIB|info|" + command +
                                   ":42 resposta atrasada de outra sessao descartada (sessao=41, ";
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; }))
            << joined(log);
        for (const std::string &line : log) EXPECT_EQ(line.find("000041"), std::string::npos) << line;
    };
}

// A header that passes, declaring 64 body bytes, made of line noise that
// happens to hold an SOH: the reply right behind it is shorter than that.
const std::string FALSE_START = std::string("\x01\x07zz\0\0\0\0\0\x40\0\0\0", 13);

// Good-checksum frames whose body has no leading session number: an empty
// frame (a header of zeros behind an SOH, checksum 0), plausible line
// noise, and a body of two binary bytes. Noise, like a bad frame.
const std::string EMPTY_FRAME = std::string("\x01", 1) + std::string(13, '\0');
const std::string NUMBERLESS_FRAME = reply_frame(std::string("\xFF\0", 2));
// A good frame whose session number is beyond int: it saturates, so it
// answers no session (wrapped, it would read as 42).
const std::string SESSION_BEYOND_INT = reply_frame("4294967338|08000|SAT em Operação||");

void hold_the_port(Rig &rig) {
    holder_fd = ::open(rig.port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder_fd, 0);
    ASSERT_EQ(::flock(holder_fd, LOCK_EX | LOCK_NB), 0);
}

void release_the_port() {
    if (holder_fd >= 0) ::close(holder_fd);
    holder_fd = -1;
}

Behaviour with_prefix(Prefix p) { return Behaviour{.before = {std::move(p)}}; }

// A late reply of ConsultarSAT(41) met by each session-less query, with
// the port let go and kept open: a session-less query takes only what
// answers it. A reply still in flight behind the timeout is passed over
// when it comes; one that came after its command gave up is discarded
// before the next request.
void add_session_query_rows(std::vector<FaultRow> &rows) {
    struct LateReply {
        const char *name;
        void (*arrange)(Rig &);
        std::function<void(Rig &, const Log &)> (*check)(std::string command);
    };
    struct Query {
        const char *name, *command;
        const char *(*call)(Library &);
    };
    const LateReply late_replies[] = {
        {"ReplyInFlight", reply_in_flight_behind_a_timeout, late_reply_dropped},
        {"LateReply", late_reply_left_in_the_port, late_reply_discarded},
    };
    const Query queries[] = {
        {"SessionQuery", "ConsultarNumeroSessao", [](Library &lib) { return lib.ConsultarNumeroSessao(42, CODE, 40); }},
        {"LastFiscalSessionQuery", "ConsultarUltimaSessaoFiscal",
         [](Library &lib) { return lib.ConsultarUltimaSessaoFiscal(42, CODE); }},
    };
    for (const LateReply &late : late_replies)
        for (const Query &query : queries)
            for (const bool keep_open : {false, true})
                rows.push_back({.name = std::string(late.name) + "ThenThe" + query.name + (keep_open ? "KeepOpen" : ""),
                                .keep_open = keep_open,
                                .arrange = late.arrange,
                                .call = query.call,
                                .command = query.command,
                                .port = keep_open ? Port::open : Port::closed,
                                .check = late.check(query.command)});
}

std::vector<FaultRow> rows() {
    const auto silence = [](Rig &rig) { script(rig, Behaviour::silent()); };
    const auto wait_for_late_reply = [](Rig &) { std::this_thread::sleep_for(700ms); };
    const auto plug = [](Rig &rig) { rig.sat().plug(); };
    // A write that fails lets the port go ahead of the failure line, so
    // that the next command opens it anew.
    const auto closed_ahead_of_failure = [](Rig &rig, const Log &log) {
        EXPECT_TRUE(in_order(log, rig.closed(), "LIB|erro|ComunicarCertificadoICPBRASIL:42 " + NO_CONNECTION))
            << joined(log);
    };
    // A line that hung up is let go at the end of the command that met it,
    // so the next command opens the port anew.
    const auto closed_after_failure = [](Rig &rig, const Log &log) {
        EXPECT_TRUE(in_order(log, "LIB|erro|ConsultarSAT:42 " + TIMED_OUT, rig.closed())) << joined(log);
    };
    const auto unplug_and_plug = [](Rig &rig) {
        rig.sat().unplug();
        rig.sat().plug();
    };
    const auto stop_reading = [](Rig &rig) { rig.sat().set_reading(false); };
    const auto resume_reading = [](Rig &rig) {
        rig.sat().set_reading(true);
        std::this_thread::sleep_for(700ms);  // the device drops the request's unfinished start
    };

    // One row a fault, its fields packed: a table to read down.
    // clang-format off
    std::vector<FaultRow> all = {
        // With KEEP_OPEN 0 a failed command lets the port go as a
        // successful one does, after its failure line.
        {.name = "SilentDevice", .arrange = silence, .result = TEXT_TIMEOUT, .failure = TIMED_OUT,
         .port = Port::closed, .min_seconds = 3, .max_seconds = 4.5, .idle_wait = true, .check = closed_after_failure},
        {.name = "SilentDeviceKeepOpen", .keep_open = true, .arrange = silence, .result = TEXT_TIMEOUT,
         .failure = TIMED_OUT, .port = Port::open, .min_seconds = 3, .max_seconds = 4.5, .idle_wait = true},
        // The budget counts milliseconds from the first read, not seconds
        // of a clock whose boundaries fall anywhere in the call: however late
        // in a second the call starts, it waits at least its 3 s.
        {.name = "SilentDeviceFromLateInASecond", .arrange = silence, .result = TEXT_TIMEOUT, .failure = TIMED_OUT,
         .port = Port::closed, .min_seconds = 3, .max_seconds = 3.5, .start_phase_ms = 900},
        {.name = "SilentDeviceFromEarlyInASecond", .arrange = silence, .result = TEXT_TIMEOUT, .failure = TIMED_OUT,
         .port = Port::closed, .min_seconds = 3, .max_seconds = 3.5, .start_phase_ms = 50},
        {.name = "ReplyAt2600msFromLateInASecond",
         .arrange = [](Rig &rig) { script(rig, Behaviour::delayed(2600ms)); }, .min_seconds = 2.5,
         .max_seconds = 3.5, .start_phase_ms = 900},
        {.name = "ReplyAfterTheBudget", .arrange = [](Rig &rig) { script(rig, Behaviour::delayed(3500ms)); },
         .result = TEXT_TIMEOUT, .failure = TIMED_OUT, .port = Port::closed, .min_seconds = 3, .max_seconds = 3.5,
         .check = closed_after_failure, .heal = wait_for_late_reply},
        {.name = "ReplyInPiecesWithShortGaps",
         .arrange = [](Rig &rig) { script(rig, Behaviour{.splits = {{5, 30ms}, {13, 30ms}, {20, 30ms}}}); }},
        {.name = "ReplyInPiecesWithLongGaps",
         .arrange = [](Rig &rig) { script(rig, Behaviour{.splits = {{5, 300ms}, {13, 300ms}, {20, 300ms}}}); },
         .min_seconds = 0.9, .max_seconds = 2},
        {.name = "BadChecksumThenTheReply",
         .arrange = [](Rig &rig) { script(rig, with_prefix(Prefix::bad_checksum(200ms))); }},
        {.name = "AckThenTheReply",
         .arrange = [](Rig &rig) { script(rig, with_prefix(Prefix::control(0x06, 200ms))); }},
        {.name = "Dc1ThenTheReply",
         .arrange = [](Rig &rig) { script(rig, with_prefix(Prefix::control(0x11, 200ms))); }},
        {.name = "NakThenTheReply",
         .arrange = [](Rig &rig) { script(rig, with_prefix(Prefix::control(0x15, 200ms))); }},
        {.name = "SynThenTheReply",
         .arrange = [](Rig &rig) { script(rig, with_prefix(Prefix::control(0x16, 200ms))); }},
        // Passed over without a purge: the right reply right behind it is kept.
        {.name = "OtherSessionThenTheReply",
         .arrange = [](Rig &rig) { script(rig, with_prefix(Prefix::other_session())); }},
        {.name = "GarbageOfAHeaderThenTheReply",
         .arrange = [](Rig &rig) { script(rig, with_prefix(Prefix::garbage("not a header!", 200ms))); }},
        // Noise in front of the reply: the header read takes it and the
        // reply's first bytes, and the engine finds the reply's start in
        // what it has read.
        {.name = "GarbageRightBeforeTheReply",
         .arrange = [](Rig &rig) { script(rig, with_prefix(Prefix::garbage("junk"))); }},
        {.name = "NoiseAFewMillisecondsAheadOfTheReply",
         .arrange = [](Rig &rig) { script(rig, with_prefix(Prefix::garbage("\r\n\xFF~noise", 5ms))); }},
        {.name = "NoiseWithAStrayStartByte",
         .arrange = [](Rig &rig) { script(rig, with_prefix(Prefix::garbage(std::string("ab\x01\x02" "cd\x01", 7)))); }},
        // A false start that passes the header test: the engine does not
        // wait out the budget for its body, the whole reply behind it is read.
        {.name = "NoiseThatLooksLikeAHeader",
         .arrange = [](Rig &rig) { script(rig, with_prefix(Prefix::garbage(FALSE_START))); }},
        {.name = "AckImmediatelyFollowedByTheReply",
         .arrange = [](Rig &rig) { script(rig, with_prefix(Prefix::control(0x06))); }},
        {.name = "SynImmediatelyFollowedByTheReply",
         .arrange = [](Rig &rig) { script(rig, with_prefix(Prefix::control(0x16))); }},
        {.name = "BadChecksumThenTheReplyInTheSameWrite",
         .arrange = [](Rig &rig) { script(rig, with_prefix(Prefix::bad_checksum())); }},
        // A late reply that comes while the next command already waits (the
        // session-less queries: below).
        {.name = "ReplyInFlightThenTheNextCommand", .arrange = reply_in_flight_behind_a_timeout,
         .check = late_reply_dropped("ConsultarSAT")},
        // A good frame without a leading session number is noise: the engine
        // reads on within the budget and takes the reply behind it.
        {.name = "BodyWithoutALeadingNumberAlone",
         .arrange = [](Rig &rig) { script(rig, Behaviour::verbatim("ERRO|08000|sem sessao")); },
         .result = TEXT_TIMEOUT, .failure = TIMED_OUT, .port = Port::closed, .min_seconds = 3, .max_seconds = 4.5,
         .check = closed_after_failure},
        {.name = "BodyWithoutALeadingNumberThenTheReply",
         .arrange = [](Rig &rig) { script(rig, with_prefix(Prefix::garbage(reply_frame("ERRO|08000|sem sessao"), 200ms))); }},
        {.name = "EmptyFrameThenTheReplyInTheSameWrite",
         .arrange = [](Rig &rig) { script(rig, with_prefix(Prefix::garbage(EMPTY_FRAME))); }},
        {.name = "EmptyFrameThenTheReplyInTheSameWriteKeepOpen", .keep_open = true,
         .arrange = [](Rig &rig) { script(rig, with_prefix(Prefix::garbage(EMPTY_FRAME))); }, .port = Port::open},
        {.name = "NumberlessBinaryFrameThenTheReplyInTheSameWrite",
         .arrange = [](Rig &rig) { script(rig, with_prefix(Prefix::garbage(NUMBERLESS_FRAME))); }},
        {.name = "SessionNumberBeyondIntThenTheReply",
         .arrange = [](Rig &rig) { script(rig, with_prefix(Prefix::garbage(SESSION_BEYOND_INT))); },
         .check = [](Rig &, const Log &log) {
             EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string &l) {
                 return l.find("descartada (sessao=2147483647, ") != std::string::npos;
             })) << joined(log);
         }},
        // The whole reply behind a false start ends the wait at once, whatever
        // follows it: here one stray byte.
        {.name = "FalseStartThenTheReplyThenAStrayByte",
         .arrange = [](Rig &rig) {
             script(rig, Behaviour{.before = {Prefix::garbage(FALSE_START)}, .trailer = "\xFF"});
         }},
        // Discarded like a bad frame: nothing is read into the area behind it.
        {.name = "DeclaredBodyBeyondTheReceiveArea",
         .arrange = [](Rig &rig) { script(rig, with_prefix(Prefix::header_only(MAX_REPLY_BODY + 1, 200ms))); }},
        {.name = "ReplyFillingTheReceiveArea",
         .arrange =
             [](Rig &rig) {
                 script(rig, Behaviour{.body = "000042|08000|", .body_size = MAX_REPLY_BODY, .body_fill = 'x'});
             },
         .max_seconds = 3,
         .check =
             [](Rig &rig, const Log &log) {
                 const auto reply = *rig.request(1).reply;
                 EXPECT_EQ(reply.size(), MAX_REPLY_BODY);
                 EXPECT_LOGGED(log, "SAT-LIB|info|ConsultarSAT:42 mensagem recebida (EEEEE=08000; mensagem=" +
                                        reply.substr(13, 255) + ")");
             }},
        // Every read of the dead line fails at once; the call must still not spin on it.
        {.name = "HangUpAfterTheRequest",
         .arrange = [](Rig &rig) { script(rig, Behaviour{.reply = false, .hang_up = true}); },
         .result = TEXT_TIMEOUT, .failure = TIMED_OUT, .port = Port::closed, .min_seconds = 2, .max_seconds = 3.5,
         .idle_wait = true, .check = closed_after_failure, .heal = plug},
        // The header comes at once; the body that it declares never does.
        {.name = "HeaderWithoutItsBody",
         .arrange = [](Rig &rig) { script(rig, Behaviour{.before = {Prefix::header_only(64)}, .reply = false}); },
         .result = TEXT_TIMEOUT, .failure = TIMED_OUT, .port = Port::closed, .min_seconds = 3, .max_seconds = 3.5,
         .idle_wait = true, .check = closed_after_failure},
        {.name = "HangUpInTheMiddleOfTheReply",
         .arrange = [](Rig &rig) { script(rig, Behaviour{.cut_after = 30, .hang_up = true}); },
         .result = TEXT_TIMEOUT, .failure = TIMED_OUT, .port = Port::closed, .min_seconds = 2, .max_seconds = 4.5,
         .check = closed_after_failure, .heal = plug},
        {.name = "HangUpInTheMiddleOfTheReplyKeepOpen", .keep_open = true,
         .arrange = [](Rig &rig) { script(rig, Behaviour{.cut_after = 30, .hang_up = true}); },
         .result = TEXT_TIMEOUT, .failure = TIMED_OUT, .port = Port::closed, .min_seconds = 2, .max_seconds = 4.5,
         .check = closed_after_failure, .heal = plug},
        // Replugged behind the same name while no command ran: a port opened
        // per command never sees it; a port kept open is dead, so the first
        // command fails writing to it and opens the name anew.
        {.name = "UnplugAndPlugBetweenCommands", .arrange = unplug_and_plug},
        {.name = "UnplugAndPlugBetweenCommandsKeepOpen", .keep_open = true, .arrange = unplug_and_plug,
         .result = TEXT_TIMEOUT, .failure = NO_CONNECTION, .port = Port::open,
         .check = [](Rig &rig, const Log &log) {
             EXPECT_TRUE(in_order(log, rig.opened(), "LIB|erro|ConsultarSAT:42 " + NO_CONNECTION)) << joined(log);
         }},
        {.name = "DeviceThatNeverReads", .arrange = stop_reading,
         .call = [](Library &lib) { return send_certificate(lib, CERTIFICATE_256K); },
         .command = "ComunicarCertificadoICPBRASIL", .result = TEXT_TIMEOUT, .failure = NO_CONNECTION,
         .port = Port::closed, .min_seconds = 3, .max_seconds = 8, .check = closed_ahead_of_failure,
         .heal = resume_reading},
        {.name = "PortRemovedBetweenCommands", .arrange = [](Rig &rig) { rig.sat().remove_port(); },
         .result = TEXT_OPEN_FAILED, .failure = NO_CONNECTION, .port = Port::closed, .heal = plug},
        {.name = "PortRemovedBetweenCommandsKeepOpen", .keep_open = true,
         .arrange = [](Rig &rig) { rig.sat().remove_port(); }, .result = TEXT_TIMEOUT, .failure = NO_CONNECTION,
         .port = Port::closed, .heal = plug},
        {.name = "HostSuspendedBeyondTheBudget",
         .arrange =
             [](Rig &rig) {
                 script(rig, Behaviour::silent());
                 suspend_this_process_soon(300ms, 3900ms);
             },
         .result = TEXT_TIMEOUT, .failure = SHORT_READ, .port = Port::closed, .min_seconds = 4, .max_seconds = 6,
         .heal = [](Rig &) { reap_stopper(); }},
        // Bytes left behind a reply are discarded before the next request
        // goes out, instead of spoiling the header of its reply.
        {.name = "StrayBytesBehindTheLastReplyThenASaleKeepOpen", .keep_open = true,
         .arrange = stray_bytes_behind_a_reply,
         .call = [](Library &lib) { return lib.EnviarDadosVenda(42, CODE, "<CFe/>"); },
         .command = "EnviarDadosVenda", .port = Port::open,
         .check =
             [](Rig &rig, const Log &log) {
                 EXPECT_EQ(rig.request(1).command, "EnviarDadosVenda");
                 EXPECT_LOGGED(log, discarded_line("EnviarDadosVenda", STRAY_BYTES.size()));
             }},
        {.name = "PortHeldByAnotherOpener", .arrange = hold_the_port, .result = TEXT_OPEN_FAILED,
         .failure = PORT_IN_USE, .port = Port::closed, .heal = [](Rig &) { release_the_port(); }},
        {.name = "RequestTooLong", .call = [](Library &lib) { return send_certificate(lib, CERTIFICATE_2M); },
         .command = "ComunicarCertificadoICPBRASIL", .result = TEXT_REQUEST_TOO_LONG, .failure = TOO_LONG,
         .port = Port::closed,
         .check = [](Rig &rig, const Log &) { EXPECT_EQ(rig.sat().request_count(), 0u) << "nothing was sent"; }},
    };
    // clang-format on
    add_session_query_rows(all);
    return all;
}

void PrintTo(const FaultRow &row, std::ostream *out) { *out << row.name; }

class FaultMatrix : public testing::TestWithParam<FaultRow> {};

}  // namespace

TEST_P(FaultMatrix, OutcomeAndRecovery) {
    const FaultRow &row = GetParam();
    Rig rig({.keep_open = row.keep_open});
    rig.take_log();

    if (row.arrange) row.arrange(rig);
    if (row.start_phase_ms) wait_for_phase(*row.start_phase_ms);
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_seconds();
    const char *returned = row.call ? row.call(rig.lib()) : rig.lib().ConsultarSAT(42);
    const double cpu = thread_cpu_seconds() - cpu_start;
    const double took = seconds_since(start);
    ASSERT_NE(returned, nullptr);
    const std::string result = returned;
    const Log log = rig.take_log();

    if (row.result.empty()) {
        const auto request = rig.request(1);
        ASSERT_TRUE(request.reply.has_value());
        EXPECT_EQ(result, *request.reply);
        EXPECT_EQ(std::strlen(returned), request.reply->size());
    } else {
        EXPECT_EQ(result, row.result);
    }
    if (row.failure.empty()) {
        for (const std::string &line : log) EXPECT_EQ(line.find("|erro|"), std::string::npos) << line;
    } else {
        EXPECT_LOGGED(log, "LIB|erro|" + row.command + ":42 " + row.failure);
    }
    EXPECT_GE(took, row.min_seconds);
    EXPECT_LE(took, row.max_seconds);
    if (row.idle_wait) {
        EXPECT_LT(cpu, 0.1 * took) << "the calling thread used " << cpu << " s of CPU in " << took << " s";
    }
    // A closed line after the call means the port was closed; so does a
    // failed open or a failed reopen.
    if (!row.keep_open && row.failure.empty()) {
        EXPECT_EQ(log.back(), rig.closed());
    } else if (row.port == Port::open) {
        EXPECT_NOT_LOGGED(log, rig.closed());
    }
    if (row.check) row.check(rig, log);

    if (row.heal) row.heal(rig);
    rig.sat().clear_script();
    EXPECT_STREQ(rig.lib().ConsultarSAT(43), "000043|08000|SAT em Operação||") << "the next command";
    const Log next = rig.take_log();
    if (row.port == Port::open) EXPECT_NOT_LOGGED(next, rig.opened()) << "the port was still open";
    else EXPECT_LOGGED(next, rig.opened()) << "the port had been closed";
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<FaultRow> &row) { return std::string(row.param.name); });
