// The tool with --hub against a running hub in the hub's own folder, whose
// vezivevi.ini names the device: the tool never loads the library there;
// its last reply from the journal; JSON replies; and what it sends for a
// fiscal call to a hub that drops the connection.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <sstream>
#include <system_error>

#include "hub_rig.h"
#include "loopback_listener.h"
#include "raw_client.h"

namespace ziduve::test {
namespace {

namespace fs = std::filesystem;

// What the dynamic loader loaded into the program while LD_DEBUG traced it
// into files beginning with prefix.
std::string loader_trace(const fs::path &dir, const std::string &prefix) {
    std::string all;
    for (const auto &entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) all += read_file(entry.path().string());
    return all;
}

class CliHubMode : public ::testing::Test {
protected:
    void SetUp() override {
        rig.start({.tls = true, .token_checkouts = {1}});
        write_file(rig.dir() / "token-1", rig.token(1) + "\n");
        write_file(rig.dir() / "venda.xml", sale_document());
    }
    std::vector<std::string> through_hub(std::vector<std::string> command) const {
        std::vector<std::string> args{"--hub",    rig.tls_url(),
                                      "--hub-ca", rig.certificate(),
                                      "--token",  "@" + (rig.dir() / "token-1").string(),
                                      "--caixa",  "1"};
        args.insert(args.end(), command.begin(), command.end());
        return args;
    }
    HubRig rig;
};

TEST_F(CliHubMode, TheToolNeverLoadsTheLibraryThroughAHub) {
    ASSERT_TRUE(fs::exists(rig.dir() / "vezivevi.ini"));
    const std::vector<std::string> trace{"LD_DEBUG=libs", "LD_DEBUG_OUTPUT=" + (rig.dir() / "ld-hub").string()};
    ProgramRun sale = rig.run_cli(through_hub({"EnviarDadosVenda", "--dadosVenda", "@venda.xml"}), trace);
    EXPECT_EQ(sale.status, 0) << sale.err;
    EXPECT_EQ(code_of(sale.out), "06000") << sale.out;
    ProgramRun query = rig.run_cli(through_hub({"ConsultarSAT"}), trace);
    EXPECT_EQ(query.status, 0) << query.err;
    const std::string loaded = loader_trace(rig.dir(), "ld-hub");
    ASSERT_NE(loaded.find("libc.so"), std::string::npos) << "no loader trace";
    EXPECT_EQ(loaded.find("libziduve"), std::string::npos) << loaded;

    // From a folder without vezivevi.ini, where a load would leave the
    // reader's complaint behind: nothing; a local command there does load.
    const fs::path elsewhere = rig.dir() / "outra-pasta";
    fs::create_directory(elsewhere);
    ProgramRun away = run_program(
        [&] {
            std::vector<std::string> a{ZIDUVE_CLI_PATH};
            for (const std::string &x : through_hub({"ConsultarSAT"})) a.push_back(x);
            return a;
        }(),
        elsewhere, {}, "away");
    EXPECT_EQ(away.status, 0) << away.err;
    EXPECT_FALSE(fs::exists(elsewhere / "vezivevi.error"));
    EXPECT_EQ(run_program({ZIDUVE_CLI_PATH, "VersaoLib"}, elsewhere, {}, "local").status, 0);
    EXPECT_TRUE(fs::exists(elsewhere / "vezivevi.error"));
}

TEST_F(CliHubMode, TheLastReplyComesFromTheJournal) {
    ProgramRun sale = rig.run_cli(through_hub({"EnviarDadosVenda", "--dadosVenda", "@venda.xml"}));
    ASSERT_EQ(sale.status, 0) << sale.err;
    ProgramRun last = rig.run_cli(through_hub({"ultimaresposta"}));
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(last.out, sale.out);
    EXPECT_NE(last.err.find("EnviarDadosVenda"), std::string::npos) << last.err;

    // Named by the layout of the call it answered.
    ProgramRun fields = rig.run_cli(through_hub({"ultimaresposta", "--campos"}));
    EXPECT_NE(fields.out.find("chaveConsulta: " + split_fields(sale.out).at(8) + "\n"), std::string::npos)
        << fields.out;

    ProgramRun local = rig.run_cli({"ultimaresposta"});
    EXPECT_EQ(local.status, 2);
    EXPECT_NE(local.err.find("só vale com --hub"), std::string::npos) << local.err;
}

// Replies as JSON through the hub and from the library here alike.
TEST_F(CliHubMode, RepliesAsJson) {
    ProgramRun hub = rig.run_cli(through_hub({"ConsultarStatusOperacional", "--json"}));
    EXPECT_EQ(hub.status, 0) << hub.err;
    nlohmann::json j = nlohmann::json::parse(hub.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << hub.out;
    EXPECT_EQ(j["comando"], "ConsultarStatusOperacional");
    EXPECT_EQ(j["campos"]["EEEEE"], "10000");
    EXPECT_TRUE(j["campos"]["NSERIE"].is_string()) << hub.out;
    EXPECT_EQ(code_of(j["resposta"].get<std::string>()), "10000") << hub.out;

    // The hub's own device is held by the hub: the library's error text here.
    ProgramRun local = rig.run_cli({"ConsultarSAT", "--json"});
    EXPECT_EQ(local.status, 2);
    j = nlohmann::json::parse(local.out, nullptr, false);
    EXPECT_EQ(j, nlohmann::json({{"comando", "ConsultarSAT"}, {"erro", "Erro ao tentar abrir a porta"}})) << local.out;
    ProgramRun version = rig.run_cli({"VersaoLib", "--json"});
    j = nlohmann::json::parse(version.out, nullptr, false);
    EXPECT_EQ(j["comando"], "VersaoLib") << version.out;
    EXPECT_NE(j["resposta"].get<std::string>().find("4."), std::string::npos) << version.out;
}

// Each way of failing to reach the hub, or of being refused by it, says
// the hub's address, the cause and the fix, on the error output and, with
// --json, as {"comando", "erro"} on standard output.
class CliHubFailures : public ::testing::Test {
protected:
    void SetUp() override {
        rig.start(
            {.tls = true, .token_checkouts = {1}, .token_roles = {{2, "venda"}}, .compat_clients = {{"127.0.0.2", 3}}});
        write_file(rig.dir() / "token-1", rig.token(1) + "\n");
        write_file(rig.dir() / "token-2", rig.token(2) + "\n");
        write_file(rig.dir() / "token-velho", "um-token-que-o-hub-nao-tem\n");
    }
    // The command's message on the error output, checked to be the same
    // text as its --json object's "erro".
    std::string failure(const std::vector<std::string> &args) const {
        ProgramRun plain = rig.run_cli(args);
        EXPECT_EQ(plain.status, 2) << plain.err;
        std::vector<std::string> with_json = args;
        with_json.push_back("--json");
        ProgramRun json = rig.run_cli(with_json);
        EXPECT_EQ(json.status, 2) << json.err;
        const nlohmann::json j = nlohmann::json::parse(json.out, nullptr, false);
        EXPECT_TRUE(j.is_object() && j["erro"].is_string()) << "standard output: " << json.out;
        if (!j.is_object() || !j["erro"].is_string()) return plain.err;
        EXPECT_EQ(j["comando"], args.back()) << json.out;
        EXPECT_NE(plain.err.find("ziduve: " + j["erro"].get<std::string>()), std::string::npos) << plain.err << "\n"
                                                                                                << json.out;
        return plain.err;
    }
    std::vector<std::string> hub_line(const std::string &url, const std::vector<std::string> &rest) const {
        std::vector<std::string> args{"--hub", url};
        args.insert(args.end(), rest.begin(), rest.end());
        return args;
    }
    std::string tls_port() const { return rig.tls_url().substr(rig.tls_url().rfind(':') + 1); }
    HubRig rig;
};

TEST_F(CliHubFailures, EachFailureNamesTheAddressAndTheFix) {
    const std::string ca = rig.certificate();
    const std::string url = rig.tls_url();
    const std::string token = "@" + (rig.dir() / "token-1").string();
    // A port nobody listens on: one the system gave and took back.
    std::string closed;
    {
        LoopbackListener gone([](int) {});
        closed = "https://127.0.0.1:" + std::to_string(gone.port());
    }
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> said;
    };
    const std::string key = (rig.dir() / "hub.key").string();
    const std::vector<Case> cases{
        {"refused",
         hub_line(closed, {"--hub-ca", ca, "--token", token, "--caixa", "1", "ConsultarSAT"}),
         {"o hub em " + closed + " recusou a conexão", "ziduve-hub está em execução"}},
        {"wrong name",
         hub_line("https://localhost:" + tls_port(),
                  {"--hub-ca", ca, "--token", token, "--caixa", "1", "ConsultarSAT"}),
         {"não vale para localhost: vale para IP:127.0.0.1", "subjectAltName=IP:localhost"}},
        {"unknown authority",
         hub_line(url, {"--token", token, "--caixa", "1", "ConsultarSAT"}),
         {"o certificado do hub em " + url + " não é de uma autoridade", "use --hub-ca ARQUIVO"}},
        {"CA file missing",
         hub_line(url, {"--hub-ca", ca + ".nao", "--token", token, "--caixa", "1", "ConsultarSAT"}),
         {"--hub-ca: o arquivo " + ca + ".nao não existe"}},
        {"CA file unreadable",
         hub_line(url, {"--hub-ca", rig.dir().string(), "--token", token, "--caixa", "1", "ConsultarSAT"}),
         {"--hub-ca: não foi possível ler " + rig.dir().string()}},
        {"CA file is the key",
         hub_line(url, {"--hub-ca", key, "--token", token, "--caixa", "1", "ConsultarSAT"}),
         {"não contém um certificado PEM"}},
        {"no token",
         hub_line(url, {"--hub-ca", ca, "--caixa", "1", "ConsultarSAT"}),
         {"o hub em " + url + " pede o token", "use --token @ARQUIVO"}},
        {"token refused",
         hub_line(url, {"--hub-ca", ca, "--token", "@token-velho", "--caixa", "1", "ConsultarSAT"}),
         {"recusou o token do arquivo token-velho", "--token @ARQUIVO com o token do caixa 1"}},
        {"role refused",
         hub_line(url, {"--hub-ca", ca, "--token", "@token-2", "--caixa", "2", "ExtrairLogs"}),
         {"o hub em " + url + " recusou o comando: o papel venda não permite"}},
        {"TLS to the plain port",
         hub_line("https://" + rig.compat_url().substr(7),
                  {"--hub-ca", ca, "--token", token, "--caixa", "1", "ConsultarSAT"}),
         {"a negociação TLS com o hub em https://" + rig.compat_url().substr(7) + " falhou", "use http://"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string err = failure(c.args);
        for (const std::string &text : c.said) EXPECT_NE(err.find(text), std::string::npos) << err;
        EXPECT_EQ(err.find("(SSL"), std::string::npos) << err;
        EXPECT_EQ(err.find("(Connection"), std::string::npos) << err;
    }
}

// A hub whose listen queue is full takes no connection: the tool waits its
// ten seconds and says so, with the address.
TEST_F(CliHubFailures, AHubThatTakesNoConnectionTimesOut) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(fd, 0), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&at), &size), 0);
    // This fills the queue of one that is never accepted from; further SYNs are dropped.
    const int filler = connect_loopback("127.0.0.1", "127.0.0.1", ntohs(at.sin_port));
    ASSERT_GE(filler, 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(at.sin_port));
    ProgramRun run = rig.run_cli(hub_line(url, {"--caixa", "1", "ConsultarSAT", "--json"}));
    EXPECT_EQ(run.status, 2);
    const nlohmann::json j = nlohmann::json::parse(run.out, nullptr, false);
    EXPECT_EQ(j.value("erro", std::string()).rfind("o hub em " + url + " não respondeu em 10 s", 0), 0u) << run.out;
    ::close(filler);
    ::close(fd);
}

// --version of the three programs: the version, the library where the
// program has it, and the license; ziduve's names the library without
// loading it (no vezivevi.error left behind by a load).
TEST(ProgramVersions, EachProgramTellsItsVersionAndLicense) {
    struct Case {
        std::string program, name, library;
    };
    for (const Case &c : std::vector<Case>{{ZIDUVE_CLI_PATH, "ziduve", "biblioteca: "},
                                           {ZIDUVE_HUB_PATH, "ziduve-hub", "biblioteca: ORVAK ZID UVE Versão: "},
                                           {ZIDUVE_EMULATOR_PATH, "ziduve-emulator", ""}}) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ProgramRun run = run_program({c.program, "--version"}, dir.path(), {}, "version");
        EXPECT_EQ(run.status, 0) << run.err;
        std::istringstream lines(run.out);
        std::string first;
        std::getline(lines, first);
        EXPECT_EQ(first.rfind(c.name + " ", 0), 0u) << run.out;
        const std::string version = first.substr(c.name.size() + 1);
        EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << run.out;
        if (!c.library.empty()) {
            EXPECT_NE(run.out.find("\n" + c.library), std::string::npos) << run.out;
        } else {
            EXPECT_EQ(run.out.find("biblioteca"), std::string::npos) << run.out;
        }
        EXPECT_NE(run.out.find("\nLicença: Apache-2.0"), std::string::npos) << run.out;
        if (c.name == "ziduve-hub") {
            EXPECT_NE(run.out.find(version), run.out.rfind(version)) << "the library's too";
        }
        if (c.name == "ziduve") {
            EXPECT_FALSE(fs::exists(dir.path() / "vezivevi.error")) << "ziduve --version loaded the library";
        }
    }
}

// Every help, of the programs and of their commands, is headed in
// Portuguese: none of the help library's English headings is left.
TEST(ProgramHelp, EveryHelpIsHeadedInPortuguese) {
    ScratchDir dir;
    const std::vector<std::vector<std::string>> lines = {
        {ZIDUVE_CLI_PATH, "--help"},
        {ZIDUVE_CLI_PATH, "EnviarDadosVenda", "--help"},
        {ZIDUVE_CLI_PATH, "--help-all"},
        {ZIDUVE_HUB_PATH, "--help"},
        {ZIDUVE_HUB_PATH, "exportar", "--help"},
        {ZIDUVE_HUB_PATH, "verificar", "--help"},
        {ZIDUVE_EMULATOR_PATH, "--help"},
    };
    for (const std::vector<std::string> &line : lines) {
        SCOPED_TRACE(line.front() + " " + line[1]);
        ProgramRun run = run_program(line, dir.path(), {}, "help");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("Uso: "), std::string::npos) << run.out;
        for (const char *english : {"Usage", "Options:", "OPTIONS", "Subcommands", "SUBCOMMAND", "Positionals",
                                    "REQUIRED", "Excludes", "Needs:"})
            EXPECT_EQ(run.out.find(english), std::string::npos) << english << " in\n" << run.out;
    }
}

// The hub README's Python subclass for satcfe's ClienteSATHub speaks HTTPS with
// the checkout's token and the hub's certificate, also where
// REQUESTS_CA_BUNDLE names another bundle. satcfe is no Debian package: a
// stand-in base posts as it does (requests.post to an http:// URL); the
// subclass, requests and the hub are the real ones.
TEST_F(CliHubMode, TheReadmesSatcfeSubclassVerifiesTheHubWhateverTheBundle) {
    if (run_program({"python3", "-c", "import requests"}, rig.dir(), {}, "py").status != 0)
        GTEST_SKIP() << "python3-requests is not installed";
    const std::string readme = read_file(ZIDUVE_EXAMPLES_DIR "/../tools/hub/README.md");
    const std::size_t from = readme.find("```python\nfrom unittest import mock");
    ASSERT_NE(from, std::string::npos) << "no satcfe subclass in tools/hub/README.md";
    const std::size_t start = readme.find('\n', from) + 1;
    const std::string subclass = readme.substr(start, readme.find("```", start) - start);
    fs::create_directories(rig.dir() / "py" / "satcfe");
    write_file(rig.dir() / "py" / "satcfe" / "__init__.py", "");
    write_file(rig.dir() / "py" / "satcfe" / "clientesathub.py",
               "import requests\n\n\nclass ClienteSATHub:\n"
               "    def __init__(self, host, port, numero_caixa=1):\n"
               "        self.host, self.port, self.numero_caixa = host, port, numero_caixa\n\n"
               "    def consultar_sat(self):\n"
               "        url = 'http://%s:%d/hub/v1/consultarsat' % (self.host, self.port)\n"
               "        return requests.post(url, data={'numero_caixa': self.numero_caixa}).json()['retorno']\n");
    const std::string port = rig.tls_url().substr(rig.tls_url().rfind(':') + 1);
    write_file(rig.dir() / "py" / "cliente.py",
               subclass + "\n\ncliente = ClienteSATHubTLS('127.0.0.1', " + port +
                   ", numero_caixa=1, token=open('token-1').read().strip(), certificado_hub='hub.crt')\n"
                   "print(cliente.consultar_sat())\n");
    ProgramRun run = run_program(
        {"python3", "py/cliente.py"}, rig.dir(),
        {"PYTHONPATH=" + (rig.dir() / "py").string(), "REQUESTS_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt"},
        "satcfe");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(code_of(run.out), "08000") << run.out << run.err;
}

// A hub on loopback that reads each request whole and, for the first
// `drops` of them, closes the connection without an answer.
class DroppingHub {
public:
    explicit DroppingHub(int drops) : drops_(drops) {}
    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
    // Each request's head, lower-cased header names kept as sent.
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void answer(int c) {
        std::string request;
        char chunk[4096];
        std::size_t want = std::string::npos;
        while (want == std::string::npos || request.size() < want) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 5000) <= 0) break;
            const ssize_t n = ::read(c, chunk, sizeof chunk);
            if (n <= 0) break;
            request.append(chunk, static_cast<std::size_t>(n));
            const std::size_t head_end = request.find("\r\n\r\n");
            if (want == std::string::npos && head_end != std::string::npos) {
                std::string head = request.substr(0, head_end);
                for (char &ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                const std::size_t at = head.find("content-length: ");
                want = head_end + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 16)));
            }
        }
        bool drop;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            drop = static_cast<int>(requests_.size()) <= drops_;
        }
        if (!drop) {
            const std::string body = R"({"funcao":"enviardadosvenda","numero_caixa":1,"numero_sessao":7,)"
                                     R"("retorno":"000007|06000|0000|Emitido com sucesso|||||||"})";
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            (void)!::write(c, reply.data(), reply.size());
        }
    }
    int drops_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    LoopbackListener listener_{[this](int c) { answer(c); }};
};

std::string header_of(const std::string &request, const std::string &name) {
    const std::size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const std::size_t from = at + name.size() + 4;
    return request.substr(from, request.find("\r\n", from) - from);
}

// A sale is sent again once, with the same key, when the connection is lost
// before the answer; a query is not sent again and carries no key.
TEST(CliHubIdempotency, AFiscalCallIsSentOnceMoreWithItsKey) {
    ScratchDir dir;
    write_file(dir.file("venda.xml"), sale_document());
    DroppingHub hub(1);
    ProgramRun sale = run_program(
        {ZIDUVE_CLI_PATH, "--hub", hub.url(), "--caixa", "1", "EnviarDadosVenda", "--dadosVenda", "@venda.xml"},
        dir.path(), {}, "sale");
    EXPECT_EQ(sale.status, 0) << sale.err;
    EXPECT_EQ(sale.out, "000007|06000|0000|Emitido com sucesso|||||||\n");
    std::vector<std::string> sent = hub.requests();
    ASSERT_EQ(sent.size(), 2u);
    const std::string key = header_of(sent[0], "Idempotency-Key");
    EXPECT_EQ(key.size(), 32u) << sent[0].substr(0, 400);
    EXPECT_EQ(header_of(sent[1], "Idempotency-Key"), key);
    EXPECT_EQ(sent[0].substr(sent[0].find("\r\n\r\n")), sent[1].substr(sent[1].find("\r\n\r\n")));
    EXPECT_NE(sale.err.find("mesma chave"), std::string::npos) << sale.err;

    // Another sale, another key.
    DroppingHub second(0);
    run_program(
        {ZIDUVE_CLI_PATH, "--hub", second.url(), "--caixa", "1", "EnviarDadosVenda", "--dadosVenda", "@venda.xml"},
        dir.path(), {}, "sale2");
    ASSERT_EQ(second.requests().size(), 1u);
    const std::string other = header_of(second.requests()[0], "Idempotency-Key");
    EXPECT_EQ(other.size(), 32u);
    EXPECT_NE(other, key);

    DroppingHub silent(1);
    ProgramRun query = run_program({ZIDUVE_CLI_PATH, "--hub", silent.url(), "--caixa", "1", "ConsultarSAT"}, dir.path(),
                                   {}, "q");
    EXPECT_EQ(query.status, 2);
    ASSERT_EQ(silent.requests().size(), 1u);
    EXPECT_EQ(header_of(silent.requests()[0], "Idempotency-Key"), "");
}

}  // namespace
}  // namespace ziduve::test
