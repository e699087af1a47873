// The built ziduve program, run in a folder of its own against the device
// emulator on a pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "process.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;
using ziduve::test::read_file;
using ziduve::test::ScratchDir;

namespace {

constexpr const char *ACTIVATION_CODE = "codigo-e2e-1";

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads fd until it closes or the deadline passes.
std::string read_all(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string text;
    char chunk[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

// Where a started program's standard output goes.
enum class Out {
    pipe,         // a pipe that the test reads
    full,         // /dev/full: every write fails with ENOSPC
    closed,       // no descriptor at all
    broken_pipe,  // a pipe whose reader has gone
};

// Starts a program in dir with stdout as asked (out_fd: the pipe's read
// end, for Out::pipe) and stderr into err_path when one is given (else the
// test's).
pid_t spawn(const std::vector<std::string> &args, const fs::path &dir, int &out_fd,
            const std::vector<std::string> &extra_env = {}, Out out = Out::pipe, const fs::path &err_path = {}) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    if (out == Out::broken_pipe) ::close(pipefd[0]);
    const pid_t pid = ziduve::test::spawn_program(
        args, dir,
        [&](posix_spawn_file_actions_t &actions) {
            switch (out) {
            case Out::pipe:
            case Out::broken_pipe: posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO); break;
            case Out::full: posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0); break;
            case Out::closed: posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO); break;
            }
            if (!err_path.empty())
                posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                                 O_WRONLY | O_CREAT | O_TRUNC, 0644);
        },
        extra_env);
    ::close(pipefd[1]);
    out_fd = out == Out::broken_pipe ? -1 : pipefd[0];
    return pid;
}

std::string slurp_example(const std::string &name) { return read_file(std::string(ZIDUVE_EXAMPLES_DIR) + "/" + name); }

class CliEndToEnd : public ::testing::Test {
protected:
    void TearDown() override {
        if (emulator_ > 0) {
            ::kill(emulator_, SIGTERM);
            ::waitpid(emulator_, nullptr, 0);
        }
        if (emulator_out_ >= 0) ::close(emulator_out_);
    }

    // Starts an activated emulator and points the configuration at it.
    void start_emulator() {
        emulator_ = spawn({ZIDUVE_EMULATOR_PATH, "--state", (dir_ / "estado").string(), "--activate", ACTIVATION_CODE},
                          dir_, emulator_out_);
        ASSERT_GT(emulator_, 0);
        // Its first line is the path of the terminal.
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char c;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{emulator_out_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            if (::read(emulator_out_, &c, 1) != 1) break;
            if (c == '\n') break;
            line += c;
        }
        ASSERT_EQ(line.rfind("/dev/", 0), 0u) << "emulator printed: " << line;
        write_ini(line);
    }

    void write_ini(const std::string &port) {
        std::ofstream(dir_ / "vezivevi.ini") << "[DEBUG]\nLOG_ENABLE = 1\nLOG_LEVEL = 1\nLOG_FILE = sat.log\n"
                                                "[DEVICE]\nPORT = "
                                             << port << "\nKEEP_OPEN = 1\n";
    }

    Result ziduve(const std::vector<std::string> &args, const std::vector<std::string> &env = {}, Out out = Out::pipe) {
        std::vector<std::string> argv = {ZIDUVE_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        int fd = -1;
        const fs::path err_path = dir_ / "stderr.txt";
        pid_t pid = spawn(argv, dir_, fd, env, out, err_path);
        Result r;
        if (pid <= 0) return r;
        if (fd >= 0) {
            r.out = read_all(fd, std::chrono::steady_clock::now() + std::chrono::seconds(20));
            ::close(fd);
        }
        r.status = ziduve::test::wait_exit(pid);
        std::ifstream err(err_path);
        r.err.assign(std::istreambuf_iterator<char>(err), {});
        return r;
    }

    ScratchDir scratch_;
    const fs::path &dir_ = scratch_.path();
    pid_t emulator_ = -1;
    int emulator_out_ = -1;
};

}  // namespace

TEST_F(CliEndToEnd, ConsultarSATSucceeds) {
    start_emulator();
    Result r = ziduve({"ConsultarSAT", "--sessao", "4321"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("004321|08000|", 0), 0u) << r.out;

    r = ziduve({"ConsultarSAT", "--campos"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("EEEEE: 08000\n"), std::string::npos) << r.out;
}

TEST_F(CliEndToEnd, ActivationCodeFromTheEnvironmentAndAWrongOne) {
    start_emulator();
    Result right = ziduve({"ConsultarStatusOperacional", "--campos"},
                          {std::string("ZIDUVE_CODIGO_ATIVACAO=") + ACTIVATION_CODE});
    EXPECT_EQ(right.status, 0) << right.out;
    EXPECT_NE(right.out.find("EEEEE: 10000\n"), std::string::npos) << right.out;

    Result wrong = ziduve({"ConsultarStatusOperacional", "--codigoDeAtivacao", "errado"});
    EXPECT_EQ(wrong.status, 1) << wrong.out;
    EXPECT_EQ(wrong.out.find("|10000|"), std::string::npos) << wrong.out;
}

TEST_F(CliEndToEnd, NoDeviceIsALibraryError) {
    write_ini((dir_ / "sem-sat").string());
    Result r = ziduve({"ConsultarSAT"});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.out, "Erro ao tentar abrir a porta\n");
}

TEST_F(CliEndToEnd, ExtrairLogsSavesTheDecodedLog) {
    start_emulator();
    ASSERT_EQ(ziduve({"ConsultarSAT", "--sessao", "777001"}).status, 0);
    Result r = ziduve({"ExtrairLogs", "--campos", "--salvar", "docs"},
                      {std::string("ZIDUVE_CODIGO_ATIVACAO=") + ACTIVATION_CODE});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("EEEEE: 15000\n"), std::string::npos) << r.out;

    std::vector<fs::path> saved;
    for (const auto &entry : fs::directory_iterator(dir_ / "docs")) saved.push_back(entry.path());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].filename().string().rfind("sat-log-", 0), 0u) << saved[0];
    std::ifstream in(saved[0]);
    std::string log((std::istreambuf_iterator<char>(in)), {});
    // The device's log in clear text, with the query that came before.
    EXPECT_NE(log.find("777001"), std::string::npos) << log;
    EXPECT_EQ(log.find(ACTIVATION_CODE), std::string::npos);
}

// A reply that cannot reach standard output is not a success, whatever the
// device said: exit status 3 and a message, with the documents still saved.
TEST_F(CliEndToEnd, AReplyThatCannotBeWrittenIsNoSuccess) {
    start_emulator();
    for (Out out : {Out::full, Out::closed, Out::broken_pipe}) {
        SCOPED_TRACE(static_cast<int>(out));
        Result r = ziduve({"ConsultarSAT"}, {}, out);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("saída padrão"), std::string::npos) << r.err;
        // The device still answers the next command: nothing was written
        // to its port in the reply's place.
        EXPECT_EQ(ziduve({"ConsultarSAT", "--sessao", "5150"}).out.rfind("005150|08000|", 0), 0u);
    }
    Result helper = ziduve({"GeraNumeroSessao"}, {}, Out::full);
    EXPECT_EQ(helper.status, 3) << helper.err;

    // A device error stays a device error.
    Result refused = ziduve({"ConsultarStatusOperacional", "--codigoDeAtivacao", "errado"}, {}, Out::full);
    EXPECT_EQ(refused.status, 1) << refused.err;
}

TEST_F(CliEndToEnd, ASaleWhoseReplyIsLostStillSavesItsDocument) {
    start_emulator();
    std::ofstream(dir_ / "venda.xml") << slurp_example("cfe-venda.xml");
    Result r = ziduve({"EnviarDadosVenda", "--dadosVenda", "@venda.xml", "--salvar", "docs"},
                      {std::string("ZIDUVE_CODIGO_ATIVACAO=") + ACTIVATION_CODE}, Out::full);
    EXPECT_EQ(r.status, 3) << r.err;
    std::size_t saved = 0;
    for (const auto &entry : fs::directory_iterator(dir_ / "docs")) saved += entry.path().extension() == ".xml";
    EXPECT_EQ(saved, 1u) << r.err;
}

// A code from the environment is sent as it is: "@name" names no file, and
// no message shows it.
TEST_F(CliEndToEnd, ACodeFromTheEnvironmentIsNeverAFileName) {
    start_emulator();
    // Were the variable read as @file, this file would give the right code.
    std::ofstream(dir_ / "abc") << ACTIVATION_CODE << "\n";
    Result r = ziduve({"ConsultarStatusOperacional"}, {"ZIDUVE_CODIGO_ATIVACAO=@abc"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err.find("abc"), std::string::npos) << r.err;

    r = ziduve({"ConsultarStatusOperacional"}, {"ZIDUVE_CODIGO_ATIVACAO=@abc|x"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.find("abc"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ZIDUVE_CODIGO_ATIVACAO"), std::string::npos) << r.err;

    r = ziduve({"ConsultarStatusOperacional", "--codigoDeAtivacao", "@segredo-sem-arquivo"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.find("segredo"), std::string::npos) << r.err;
}

// A command line it cannot parse: a value typed in the wrong place may be
// the activation code, so the message names the option and nothing else.
TEST_F(CliEndToEnd, RefusedCommandLinesNeverRepeatAValue) {
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"ConsultarStatusOperacional", "-csegredo-na-linha"}, "opção desconhecida: -c\n"},
        {{"-csegredo-na-linha"}, "opção desconhecida: -c\n"},
        {{"ConsultarStatusOperacional", "--codigo=segredo-na-linha"}, "opção desconhecida: --codigo\n"},
        {{"ConsultarStatusOperacional", "--codigo", "segredo-na-linha"}, "opção desconhecida: --codigo\n"},
        {{"--codigoDeAtivacao", "segredo-na-linha", "ConsultarStatusOperacional"},
         "opção desconhecida: --codigoDeAtivacao\n"},
        {{"ConsultarStatusOperacional", "segredo-na-linha"}, "argumentos a mais"},
        {{"segredo-na-linha"}, "comando desconhecido\n"},
        {{"ConsultarSAT", "--campos=segredo-na-linha"}, "--campos"},
        {{"ConsultarNumeroSessao", "--numeroSessao", "segredo-na-linha"},
         "valor inválido para --numeroSessao: número inteiro esperado"},
        {{"ConsultarStatusOperacional", "--codigoDeAtivacao"}, "falta o valor de --codigoDeAtivacao"},
        {{"ConsultarStatusOperacional", "--codigoDeAtivacao", "a", "--codigoDeAtivacao", "segredo-na-linha"},
         "--codigoDeAtivacao foi dada mais de uma vez"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments.back());
        Result r = ziduve(c.arguments);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Use: ziduve "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("segredo-na-linha"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}
