// The command-line tool's --hub: the same subcommands through a hub over
// HTTPS, the document of --salvar decoded from the reply.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "hub_rig.h"
#include "loopback_listener.h"

namespace ziduve::test {
namespace {

using namespace std::chrono_literals;

// A loopback relay in front of the hub, byte for byte (TLS passes through):
// the first connection is cut once `cut_first` holds, before the hub has
// answered on it; the connections after it are relayed whole.
class CuttingRelay {
public:
    CuttingRelay(std::string hub_url, std::function<bool()> cut_first)
        : hub_url_(std::move(hub_url)), cut_first_(std::move(cut_first)) {}
    std::string url() const { return "https://127.0.0.1:" + std::to_string(listener_.port()); }
    int connections() const { return connections_; }

private:
    void take(int client) {
        const int hub = connect_from("127.0.0.1", hub_url_);
        if (hub >= 0) relay(client, hub, connections_++ == 0 ? cut_first_ : nullptr);
        if (hub >= 0) ::close(hub);
    }
    void relay(int client, int hub, const std::function<bool()> &cut) {
        char chunk[16384];
        while (!listener_.stopping() && !(cut && cut())) {
            pollfd p[2]{{client, POLLIN, 0}, {hub, POLLIN, 0}};
            if (::poll(p, 2, 10) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (p[i].revents == 0) continue;
                const ssize_t n = ::recv(p[i].fd, chunk, sizeof chunk, 0);
                if (n <= 0) return;
                for (ssize_t sent = 0; sent < n;) {
                    const ssize_t m = ::send(p[1 - i].fd, chunk + sent, static_cast<std::size_t>(n - sent),
                                             MSG_NOSIGNAL);
                    if (m <= 0) return;
                    sent += m;
                }
            }
        }
    }

    std::string hub_url_;
    std::function<bool()> cut_first_;
    std::atomic<int> connections_{0};
    LoopbackListener listener_{[this](int client) { take(client); }};
};

class CliThroughHub : public ::testing::Test {
protected:
    void SetUp() override {
        rig.start({.tls = true, .token_checkouts = {1, 2}});
        write_file(rig.dir() / "token-1", rig.token(1) + "\n");
        write_file(rig.dir() / "venda.xml", sale_document());
    }
    std::vector<std::string> through_hub(std::vector<std::string> command, const std::string &token_file = "@token-1",
                                         const std::string &checkout = "1") const {
        std::vector<std::string> args{"--hub",   rig.tls_url(), "--hub-ca", "hub.crt",
                                      "--token", token_file,    "--caixa",  checkout};
        args.insert(args.end(), command.begin(), command.end());
        return args;
    }
    // The tool with its standard output on /dev/full, where every write
    // fails; what it said on standard error in err.
    int run_cli_to_full(const std::vector<std::string> &args, std::string &err) const {
        std::vector<std::string> argv{ZIDUVE_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string err_file = (rig.dir() / "cli-full.err").string();
        const int out_fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        const int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid = spawn_program(argv, rig.dir(), out_fd, err_fd);
        ::close(out_fd);
        ::close(err_fd);
        const int status = pid > 0 ? wait_exit(pid) : -1;
        err = read_file(err_file);
        return status;
    }
    HubRig rig;
};

TEST_F(CliThroughHub, CommandsRunOnTheHubsDevice) {
    ProgramRun query = rig.run_cli(through_hub({"ConsultarSAT"}));
    EXPECT_EQ(query.status, 0) << query.err;
    EXPECT_EQ(code_of(query.out), "08000") << query.out;

    ProgramRun sale = rig.run_cli(through_hub({"EnviarDadosVenda", "--dadosVenda", "@venda.xml", "--salvar", "docs"}));
    ASSERT_EQ(sale.status, 0) << sale.out << sale.err;
    EXPECT_EQ(code_of(sale.out), "06000");
    const std::string key = split_fields(sale.out).at(8);
    const std::string saved = read_file(rig.dir() / "docs" / (key + ".xml"));
    EXPECT_NE(saved.find("<CFe>"), std::string::npos) << saved.substr(0, 200);

    ProgramRun fields = rig.run_cli(through_hub({"ConsultarStatusOperacional", "--campos"}));
    EXPECT_EQ(fields.status, 0) << fields.err;
    EXPECT_NE(fields.out.find("EEEEE: 10000\n"), std::string::npos) << fields.out;

    // A device refusal keeps its exit status: the hub's code is right, this activation is not possible.
    ProgramRun refused = rig.run_cli(
        through_hub({"AtivarSAT", "--subComando", "1", "--CNPJ", TAXPAYER_CNPJ, "--cUF", "35"}));
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_EQ(rig.sat().requests().back().args.at(1), HUB_CODE);
}

// As with the device on its port: a reply that cannot be shown is no
// success, its document is still saved, and a device error stays one.
TEST_F(CliThroughHub, AReplyThatCannotBeWrittenIsNoSuccess) {
    std::string err;
    EXPECT_EQ(run_cli_to_full(through_hub({"ConsultarSAT"}), err), 3) << err;
    EXPECT_NE(err.find("a resposta não pôde ser escrita na saída padrão"), std::string::npos) << err;

    const auto sale = through_hub({"EnviarDadosVenda", "--dadosVenda", "@venda.xml", "--salvar", "docs"});
    EXPECT_EQ(run_cli_to_full(sale, err), 3) << err;
    std::size_t saved = 0;
    for (const auto &entry : std::filesystem::directory_iterator(rig.dir() / "docs"))
        saved += entry.path().extension() == ".xml";
    EXPECT_EQ(saved, 1u) << err;

    const auto activation = through_hub({"AtivarSAT", "--subComando", "1", "--CNPJ", TAXPAYER_CNPJ, "--cUF", "35"});
    EXPECT_EQ(run_cli_to_full(activation, err), 1) << err;
}

TEST_F(CliThroughHub, RefusalsAndOptionsThatCannotGoThroughAHub) {
    const std::size_t before = rig.sat().request_count();
    write_file(rig.dir() / "token-x", std::string(64, '0'));
    struct Case {
        std::string what;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"a wrong token", through_hub({"ConsultarSAT"}, "@token-x")},
        {"another checkout", through_hub({"ConsultarSAT"}, "@token-1", "2")},
        {"a token on the command line", through_hub({"ConsultarSAT"}, rig.token(1))},
        {"a session number", through_hub({"ConsultarSAT", "--sessao", "12"})},
        {"the activation code", through_hub({"ConsultarStatusOperacional", "--codigoDeAtivacao", "x"})},
        {"an export of the local library", through_hub({"VersaoLib"})},
        {"a token over plain http",
         {"--hub", "http" + rig.tls_url().substr(5), "--token", "@token-1", "--caixa", "1", "ConsultarSAT"}},
        {"no checkout", {"--hub", rig.tls_url(), "--hub-ca", "hub.crt", "--token", "@token-1", "ConsultarSAT"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ProgramRun r = rig.run_cli(c.args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find(rig.token(1)), std::string::npos);
    }
    EXPECT_EQ(rig.sat().request_count(), before);
}

// The tool's one resend after a lost connection, against the real hub: the
// hub sees the sale's key twice and the device one sale.
TEST_F(CliThroughHub, ASaleWhoseConnectionIsLostIsSentAgainAndIssuedOnce) {
    // The device holds its reply back; the first connection is cut as soon
    // as the device has the sale, so that no answer can have come on it.
    rig.sat().script(emu::Behaviour::delayed(1500ms));
    CuttingRelay relay(rig.tls_url(), [this] { return rig.sat().request_count() > 0; });
    std::vector<std::string> args = through_hub({"EnviarDadosVenda", "--dadosVenda", "@venda.xml"});
    args.at(1) = relay.url();
    ProgramRun sale = rig.run_cli(args);
    ASSERT_EQ(sale.status, 0) << sale.out << sale.err;
    EXPECT_EQ(code_of(sale.out), "06000") << sale.out;
    EXPECT_NE(sale.err.find("enviando de novo com a mesma chave"), std::string::npos) << sale.err;
    EXPECT_EQ(relay.connections(), 2);
    EXPECT_EQ(rig.sat().request_count(), 1u) << "one sale at the device";
    std::size_t journaled = 0;
    rig.stop();  // the hub holds its journal while it runs
    for (const JournalRow &row : journal_rows(rig.journal_path())) journaled += row.method == "enviardadosvenda";
    EXPECT_EQ(journaled, 1u);
}

}  // namespace
}  // namespace ziduve::test
