// The ziduve-emulator program: prints its port, serves it, writes the
// configuration file, reports requests without their secrets, and cleans up
// on SIGTERM.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "device_fixture.h"
#include "process.h"
#include "scratch_dir.h"

using namespace sat_test;

namespace {

// Reads what arrives on fd until a line end (or the timeout).
std::string read_line(int fd, std::chrono::milliseconds timeout) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (out.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char c[256];
        const ssize_t n = ::read(fd, c, sizeof c);
        if (n <= 0) break;
        out.append(c, static_cast<std::size_t>(n));
    }
    return out;
}

// The emulator program running with its standard output and error on pipes.
struct Running {
    pid_t pid = -1;
    int out = -1, err = -1;

    Running(std::vector<std::string> args) {
        int o[2], e[2];
        if (::pipe(o) != 0 || ::pipe(e) != 0) throw std::runtime_error("pipe");
        args.insert(args.begin(), ZIDUVE_EMULATOR_PROGRAM);
        pid = ziduve::test::spawn_program(args, std::filesystem::current_path(), o[1], e[1]);
        ::close(o[1]);
        ::close(e[1]);
        out = o[0];
        err = e[0];
        if (pid <= 0) throw std::runtime_error("posix_spawn");
    }
    ~Running() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(out);
        ::close(err);
    }
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;

    // The wait status once it has ended.
    int wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
    // The port it prints when ready, or "" when it does not.
    std::string port(std::chrono::milliseconds timeout = 5s) {
        const std::string line = read_line(out, timeout);
        return line.substr(0, line.find('\n'));
    }
};

// nCFe of an accepted sale's reply; 0 for any other reply.
int receipt_number(const std::string &reply) {
    const SaleReply r = decode_sale(reply);
    if (r.head.size() < 2 || r.head[1] != "06000" || r.tail.size() < 3 || r.tail[2].size() != 47) return 0;
    return std::stoi(r.tail[2].substr(34, 6));
}

}  // namespace

TEST(Program, SecondEmulatorOnTheStateFileIsRefusedNamingTheHolder) {
    ScratchDir dir;
    const std::string state = dir.file("state");
    Running first({"--state", state});
    ASSERT_FALSE(first.port().empty());
    Running second({"--state", state});
    const int status = second.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string message = read_line(second.err, 2s);
    EXPECT_NE(message.find("o arquivo de estado " + state + " está em uso por outro emulador (pid " +
                           std::to_string(first.pid) + ")"),
              std::string::npos)
        << message;
}

// The emulator killed (SIGKILL) at random points of a run of sales: every
// restart reads its state, no receipt number comes twice, and numbers skip
// only for sales whose reply was lost with the emulator.
TEST(Program, ReceiptNumbersSurviveKillsDuringSales) {
    ScratchDir dir;
    const std::string state = dir.file("state");
    const std::string sale = example("cfe-venda.xml");
    std::mt19937 random(20261223);
    std::set<int> seen;
    int last = 0, in_flight = 0, session = 0;
    for (int round = 0; round < 12; ++round) {
        Running sat({"--state", state, "--activate", CODE, "--cnpj", TAXPAYER, "--serial", SERIAL});
        const std::string port = sat.port();
        ASSERT_FALSE(port.empty()) << "round " << round << ": " << read_line(sat.err, 1s);
        LineClient client(port);
        const int whole = static_cast<int>(random() % 3);
        for (int i = 0; i <= whole; ++i) {
            std::string reply;
            try {
                reply = client.exchange(sale_request(++session, CODE, sale), 5s);
            } catch (const std::exception &e) {
                FAIL() << "round " << round << ": " << e.what();
            }
            const int number = receipt_number(reply);
            ASSERT_GT(number, 0) << reply.substr(0, 80);
            EXPECT_TRUE(seen.insert(number).second) << "receipt " << number << " issued twice";
            EXPECT_GT(number, last);
            EXPECT_LE(number - last - 1, in_flight) << "receipt numbers skipped beyond the sales in flight";
            last = number;
            in_flight = 0;
        }
        // One more sale, and the emulator killed while it works on it, or
        // just before or after.
        client.send(sale_request(++session, CODE, sale));
        ++in_flight;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 15000));
        ASSERT_EQ(::kill(sat.pid, SIGKILL), 0);
        sat.wait();
    }
}

TEST(Program, ServesItsPortAndCleansUpOnSigterm) {
    ScratchDir scratch;
    const std::filesystem::path &dir = scratch.path();
    const std::string link = (dir / "sat").string();
    const std::string code = "segredo-de-demo";

    const std::string state = (dir / "state").string();
    Running sat({"--link", link, "--write-ini", dir.string(), "--state", state, "--activate", code, "--verbose"});

    const std::string printed = read_line(sat.out, 5s);
    ASSERT_FALSE(printed.empty());
    const std::string port = printed.substr(0, printed.find('\n'));
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), port);
    EXPECT_NE(read_file((dir / "vezivevi.ini").string()).find("PORT = \"" + link + "\""), std::string::npos);

    {
        LineClient client(link);
        EXPECT_EQ(split_fields(client.exchange("000077|ConsultarStatusOperacional|" + code))[1], "10000");
        client.send_raw("ruido");
        EXPECT_EQ(split_fields(client.exchange("000078|ConsultarSAT"))[1], "08000");
    }
    std::string report;
    while (report.find("session=78 ") == std::string::npos) {
        const std::string more = read_line(sat.err, 2s);
        if (more.empty()) break;
        report += more;
    }
    EXPECT_NE(report.find("session=77 ConsultarStatusOperacional -> 10000\n"), std::string::npos) << report;
    EXPECT_NE(report.find(" dropped 5 bytes: noise before a frame header\n"), std::string::npos) << report;
    EXPECT_EQ(report.find(code), std::string::npos);

    ASSERT_EQ(::kill(sat.pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(sat.pid, &status, 0), sat.pid);
    sat.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(std::filesystem::exists(state));
}

// Faults, status fields and the lack of a network from the command line
// reach the device.
TEST(Program, FaultsAndStatusFieldsFromTheCommandLine) {
    Running sat({"--activate", CODE, "--fault", "ConsultarStatusOperacional:busy=1", "--status", "NIVEL_BATERIA=BAIXO",
                 "--status", "DH_ULTIMA=20261201120000", "--offline"});
    const std::string port = sat.port();
    ASSERT_FALSE(port.empty()) << read_line(sat.err, 1s);
    LineClient client(port);
    const std::string request = std::string("000003|ConsultarStatusOperacional|") + CODE;
    EXPECT_EQ(client.exchange(request), "000003|10098|SAT em processamento. Tente novamente.||");
    const auto fields = split_fields(client.exchange(request));
    ASSERT_EQ(fields.size(), 28u);
    EXPECT_EQ(fields[14], "BAIXO");
    EXPECT_EQ(fields[24], "20261201120000");
    EXPECT_EQ(fields[13], "NAO_CONECTADO");
    EXPECT_EQ(
        split_fields(client.exchange("000004|TesteFimAFim|" + std::string(CODE) + "|" + example("cfe-venda.xml")))[1],
        "09099");
}

// A line it refuses: exit status 2, a reason in Portuguese on standard
// error naming the option, never the value typed (it may be a code).
TEST(Program, UsageErrorsExit2WithAReason) {
    const struct {
        std::vector<std::string> args;
        const char *reason;
    } cases[] = {
        {{"--fault", "segredo-1:busy=2"}, "--fault: comando desconhecido"},
        {{"--fault", "EnviarDadosVenda:segredo-1"}, "--fault: tipo de falha desconhecido"},
        {{"--fault", "EnviarDadosVenda:busy=segredo-1"}, "busy=N pede"},
        {{"--status", "segredo-1"}, "--status pede CAMPO=VALOR"},
        {{"--status", "SEGREDO=1"}, "campo de status desconhecido"},
        {{"--segredo-1"}, "opção desconhecida: --segredo-1"},
        {{"--uf", "99"}, "--uf pede"},
        {{"--serial", "segredo-1"}, "número de série"},
        {{"--write-ini", "/nao/existe/segredo-1"}, "--write-ini: a pasta não existe"},
    };
    for (const auto &c : cases) {
        Running sat(c.args);
        const int status = sat.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << c.args[0] << ": " << status;
        const std::string message = read_line(sat.err, 2s);
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        if (c.args[0] != "--segredo-1") {
            EXPECT_EQ(message.find("segredo-1"), std::string::npos) << message;
        }
        EXPECT_EQ(read_line(sat.out, 100ms), "") << "no port for a line refused";
    }
}

// After an unplug fault a fresh port comes up behind the link, and its path
// is printed as the first one was.
TEST(Program, UnplugFaultBringsAFreshPortBehindTheLink) {
    ScratchDir dir;
    const std::string link = (dir.path() / "sat").string();
    Running sat({"--link", link, "--fault", "ConsultarSAT:unplug"});
    const std::string first = sat.port();
    ASSERT_FALSE(first.empty()) << read_line(sat.err, 1s);
    {
        LineClient client(link);
        client.send("000001|ConsultarSAT", 1);
        EXPECT_TRUE(client.hung_up(REPLY_WAIT));
    }
    const std::string second = sat.port(REPLY_WAIT);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), second);
    LineClient client(link);
    EXPECT_EQ(split_fields(client.exchange("000002|ConsultarSAT"))[1], "08000");
}
