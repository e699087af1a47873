/*
 * Measures how the resident memory of a process grows while the library it loads answers a long
 * run of commands. measure_memory starts this same program again as a host and parses the five
 * numbers it prints; run_memory_host forks a device process, learns its port through one pipe,
 * writes the settings, loads the library and samples its own memory between commands. A second
 * pipe carries no data: its closing tells the device to end. In the mixed mode both processes step
 * through MIXED_ROUND on their own, so the host must send its commands in exactly that order for
 * the replies to match.
 */
#include "memory.h"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emulator.h"
#include "support.h"

extern char **environ;

namespace ziduve::bench {

namespace {

// Known to both processes: the device is configured with it, and the host passes it with each
// command that takes a code.
constexpr const char *ACTIVATION_CODE = "bench-codigo-1";
constexpr int32_t SESSION = 424242;

// Leaves through _Exit, so neither destructors nor exit handlers run. In a host process the status
// 1 makes measure_memory abort in turn.
[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "memory host: %s: %s\n", what, std::strerror(errno));
    std::_Exit(1);
}

enum class Kind { consultar, status, sale_small, cancel, logs, sale_large };

// One round of the mixed host. Every reply is prepared (the device's own
// work is not what is measured), all for one session number.
constexpr Kind MIXED_ROUND[] = {Kind::consultar, Kind::status, Kind::sale_small,
                                Kind::cancel,    Kind::logs,   Kind::sale_large};
constexpr std::size_t MIXED_ROUND_SIZE = std::size(MIXED_ROUND);

// Built before the fork, so host and device hold identical texts: one sends the sales, the other
// derives the matching replies from them. They exist before the first sample, so their memory is
// already part of the figure called before.
struct Documents {
    std::string sale_small = sale_document(5 * 1024);
    std::string sale_large = sale_document(1048575);
    std::string cancellation =
        "<CFeCanc><infCFe chCanc=\"CFe35240511222333000181590009000040190000011000\"><ide>"
        "<CNPJ>16716114000172</CNPJ><signAC>assinatura</signAC><numeroCaixa>001</numeroCaixa>"
        "</ide><emit/><dest/><total/><infAdic/></infCFe></CFeCanc>";
};

// Pads to at least six digits, so 42 becomes 000042; the buffer also has room for the longest
// int32_t with its sign.
std::string six(int32_t session) {
    char text[16];
    std::snprintf(text, sizeof text, "%06d", session);
    return text;
}

std::string reply_for(Kind kind, const Documents &documents) {
    switch (kind) {
    case Kind::consultar: return six(SESSION) + "|08000|SAT em Operação||";
    case Kind::status:
        return six(SESSION) +
               "|10000|Resposta com Sucesso.|||900004019|DHCP|192.168.0.120||||ETHE|"
               "255.255.255.0|192.168.0.1|8.8.8.8|8.8.4.4|CONECTADO|ALTO|2048 MB|512 MB|"
               "20240105143000|01.00.00|0.07|35240511222333000181590009000040190000011000|"
               "35240511222333000181590009000040190000011000|35240511222333000181590009000040190000011000|"
               "20240105143000|20240105143000|20240101|20290101|0";
    case Kind::sale_small: return sale_reply(SESSION, documents.sale_small);
    case Kind::sale_large: return sale_reply(SESSION, documents.sale_large);
    case Kind::cancel:
        return six(SESSION) + "|07000|0000|Cancelamento autorizado.|||" + "PENGZUNhbmM+PC9DRmVDYW5jPg==" +
               "|20240105143000|CFe35240511222333000181590009000040190000011001|10.00||QR";
    case Kind::logs: return log_reply(SESSION, 2097138);
    }
    return {};
}

// The device process: an emulator that answers the mixed host's rounds in
// order, or the device logic for the small host, until its parent goes.
[[noreturn]] void run_device(const std::string &mode, const Documents &documents, int path_out, int parent_alive) {
    // Static, so that the request callback reaches them without a capture: it has to be in the
    // options before the emulator it works on exists.
    static std::atomic<emu::Emulator *> device{nullptr};
    static std::vector<emu::Behaviour> round;
    static std::atomic<std::size_t> answered{0};
    emu::Options options;
    options.device.activation_code = ACTIVATION_CODE;
    const bool mixed = mode == "mixed";
    if (mixed) {
        for (Kind kind : MIXED_ROUND) round.push_back(emu::Behaviour::verbatim(reply_for(kind, documents)));
    }
    // Called before the reply goes out, so the next request finds its
    // answer scripted. The earlier records (megabytes for a large sale)
    // are dropped as they are not needed.
    options.on_request = [mixed](const emu::Request &) {
        emu::Emulator *emulator = device.load();
        emulator->clear_requests();
        // The first request raises answered to 1 and scripts round[1]; the sixth gives 6 % 6 = 0
        // and scripts round[0] again. This keeps step with the host, whose command i uses entry (i
        // - 1) % 6.
        if (mixed) emulator->script(round[++answered % MIXED_ROUND_SIZE]);
    };
    {
        emu::Emulator emulator(options);
        device = &emulator;
        if (mixed) emulator.script(round[0]);
        // The path goes out only after the pointer is stored and the first reply scripted, because
        // the host can send nothing until it knows the port. The newline marks the end for the
        // reader.
        const std::string path = emulator.port_path() + "\n";
        if (::write(path_out, path.data(), path.size()) != static_cast<ssize_t>(path.size())) fail("path");
        ::close(path_out);
        char byte;
        // Nothing is ever written to this pipe. The read returns 0 once the host's end is closed,
        // by its own call or by its death, so the device does not outlive the host.
        while (::read(parent_alive, &byte, 1) < 0 && errno == EINTR) {}
    }
    // _Exit keeps the forked child from flushing stdio buffers or running exit handlers copied
    // from its parent. The emulator has already been destroyed at the end of the block above.
    std::_Exit(0);
}

}  // namespace

int run_memory_host(const std::string &mode) {
    if (mode != "small" && mode != "mixed") {
        std::fprintf(stderr, "memory host: unknown mode %s\n", mode.c_str());
        return 2;
    }
    ScratchDir dir;
    const Documents documents;

    // The device first, while this process has no thread yet.
    int path_pipe[2];
    int alive_pipe[2];
    if (::pipe(path_pipe) != 0 || ::pipe(alive_pipe) != 0) fail("pipe");
    const pid_t device = ::fork();
    if (device < 0) fail("fork");
    // Each side closes the ends it does not use. A device that kept the alive pipe's write end
    // would never see its end of file, and a host that kept the path pipe's write end would wait
    // forever for a device that died early.
    if (device == 0) {
        ::close(path_pipe[0]);
        ::close(alive_pipe[1]);
        run_device(mode, documents, path_pipe[1], alive_pipe[0]);
    }
    ::close(path_pipe[1]);
    ::close(alive_pipe[0]);
    std::string port;
    char c;
    while (::read(path_pipe[0], &c, 1) == 1 && c != '\n') port += c;
    ::close(path_pipe[0]);
    if (port.empty()) fail("the device did not start");

    // Needs the port from the device and must be on disk before the library is loaded, since
    // loading reads it.
    emu::IniSettings ini;
    ini.port = port;
    ini.keep_open = true;
    ini.log_enable = false;
    emu::write_ini(dir.path(), ini);

    MemoryFigures figures;
    bool ok = true;
    {
        // The scope destroys the library object while the device still runs; the alive pipe is
        // closed only afterwards.
        Library library;
        figures.before = resident_kib();
        int32_t previous_session = 0;
        for (int i = 1; i <= MEMORY_COMMANDS; ++i) {
            const char *reply = nullptr;
            std::string expected;
            // Every third command asks for the answer of the session before it: command 3 names
            // the session of command 2. The initial 0 is therefore never sent.
            if (mode == "small") {
                const int32_t session = library.GeraNumeroSessao();
                expected = six(session) + "|";
                switch (i % 3) {
                case 1: reply = library.ConsultarSAT(session); break;
                case 2: reply = library.ConsultarStatusOperacional(session, ACTIVATION_CODE); break;
                default:
                    // The answer is the one that the earlier session got.
                    reply = library.ConsultarNumeroSessao(session, ACTIVATION_CODE, previous_session);
                    expected = six(previous_session) + "|";
                    break;
                }
                previous_session = session;
            } else {
                switch (MIXED_ROUND[(i - 1) % MIXED_ROUND_SIZE]) {
                case Kind::consultar: reply = library.ConsultarSAT(SESSION); break;
                case Kind::status: reply = library.ConsultarStatusOperacional(SESSION, ACTIVATION_CODE); break;
                case Kind::sale_small:
                    reply = library.EnviarDadosVenda(SESSION, ACTIVATION_CODE, documents.sale_small.c_str());
                    break;
                case Kind::sale_large:
                    reply = library.EnviarDadosVenda(SESSION, ACTIVATION_CODE, documents.sale_large.c_str());
                    break;
                case Kind::cancel:
                    reply = library.CancelarUltimaVenda(SESSION, ACTIVATION_CODE,
                                                        "CFe35240511222333000181590009000040190000011000",
                                                        documents.cancellation.c_str());
                    break;
                case Kind::logs: reply = library.ExtrairLogs(SESSION, ACTIVATION_CODE); break;
                }
                expected = six(SESSION) + "|";
            }
            // Only the leading session number and its bar are compared, 424242| in the mixed mode,
            // which is enough to tell an answer from an error of another session.
            if (reply == nullptr || std::strncmp(reply, expected.c_str(), expected.size()) != 0) {
                std::fprintf(stderr, "memory host: command %d failed: %.80s\n", i, reply ? reply : "(null)");
                ok = false;
                break;
            }
            if (i == 1) figures.first = resident_kib();
            if (i == 2) figures.second = resident_kib();
            // Command 6 completes the first round. In the small mode cycle stays -1 and is still
            // printed, so that the reader finds five numbers.
            if (mode == "mixed" && i == static_cast<int>(MIXED_ROUND_SIZE)) figures.cycle = resident_kib();
            if (i == MEMORY_COMMANDS) figures.last = resident_kib();
        }
    }
    ::close(alive_pipe[1]);
    int status = 0;
    ::waitpid(device, &status, 0);
    // Tested only after the device has been waited for, so a failed run leaves no child behind.
    if (!ok) return 1;
    std::printf("%ld %ld %ld %ld %ld\n", figures.before, figures.first, figures.second, figures.cycle, figures.last);
    return 0;
}

MemoryFigures measure_memory(const std::string &mode) {
    int out[2];
    if (::pipe(out) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The link is resolved in the child before its image is replaced, so it names this very
    // program.
    std::string self = "/proc/self/exe";
    std::string flag = std::string(MEMORY_HOST_FLAG) + mode;
    char *argv[] = {self.data(), flag.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // posix_spawn returns its error number rather than setting errno, which is what fail prints.
    if (spawned != 0) {
        errno = spawned;
        fail("posix_spawn");
    }
    std::string text;
    char chunk[256];
    // Reads to the end of file before waiting for the exit. The forked device inherits the pipe as
    // its standard output too, so the end comes only when both processes have let go of it.
    for (;;) {
        const ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    MemoryFigures figures;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(text.c_str(), "%ld %ld %ld %ld %ld", &figures.before, &figures.first, &figures.second,
                    &figures.cycle, &figures.last) != 5) {
        std::fprintf(stderr, "benchmark: the %s memory host failed\n", mode.c_str());
        std::abort();
    }
    return figures;
}

}  // namespace ziduve::bench
