// Who may use the hub: a bearer token per checkout over TLS 1.2 or later,
// and plain HTTP only from configured addresses. Secrets stay out of the
// log, the journal and the answers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include "hub_rig.h"
#include "raw_client.h"

namespace ziduve::test {
namespace {

// Whether a TLS handshake with at most `max_version` succeeds against the URL.
bool handshake(const std::string &url, int max_version) {
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    RawTls tls;  // the certificate is not checked: only the version counts here
    tls.max_version = max_version;
    // Without this the client might hold back the old version by itself, and a failed handshake
    // would then say nothing about the hub.
    tls.offer_old_versions = true;
    const RawClient client("127.0.0.1", "127.0.0.1", port, tls, std::chrono::seconds(5));
    return client.connected();
}

// openssl s_client against the URL with these options: whether the
// handshake succeeded, and what it printed.
std::pair<bool, std::string> s_client(const HubRig &rig, const std::string &url, std::vector<std::string> options) {
    // s_client wants host:port, so the scheme and its three separator characters are cut off.
    // -brief prints the short summary whose wording is searched below and by the caller.
    std::vector<std::string> args{"openssl", "s_client", "-connect", url.substr(url.find("://") + 3), "-brief"};
    args.insert(args.end(), options.begin(), options.end());
    const std::string out = (rig.dir() / "s_client.out").string();
    const pid_t pid = spawn_program(args, rig.dir(), [&](posix_spawn_file_actions_t &a) {
        // An empty standard input makes s_client end after the handshake instead of waiting for
        // something to send.
        posix_spawn_file_actions_addopen(&a, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&a, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // File actions run in the order they were added, so standard output already points to the
        // file when it is duplicated. Swapped, the error stream, which carries the summary, would
        // miss the file.
        posix_spawn_file_actions_adddup2(&a, STDOUT_FILENO, STDERR_FILENO);
    });
    // A program that could not be started counts as a failed handshake. Waiting for the exit also
    // ensures that the output is complete before it is read.
    const int status = pid > 0 ? wait_exit(pid) : -1;
    const std::string text = read_file(out);
    return {status == 0 && text.find("CONNECTION ESTABLISHED") != std::string::npos, text};
}

class HubSecurity : public ::testing::Test {
protected:
    void SetUp() override { rig.start({.tls = true, .token_checkouts = {1, 2}, .compat_clients = {{"127.0.0.2", 3}}}); }
    HubRig rig;
};

TEST_F(HubSecurity, TokensAreCheckedAndBoundToTheirCheckout) {
    const httplib::Params as_one{{"numero_caixa", "1"}};
    struct Case {
        std::string what;
        std::optional<std::string> token;
        int status;
    };
    // 401 means that the caller is unknown, 403 that it is known but asks for a checkout that is
    // not its own. Every row sends the same body for checkout 1, so only the token decides.
    const std::vector<Case> cases = {
        {"no token", std::nullopt, 401},
        {"a wrong token", std::string(64, 'f'), 401},
        {"another checkout's token", rig.token(2), 403},
        {"its own token", rig.token(1), 200},
    };
    const std::size_t before = rig.sat().request_count();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new client for each row keeps a token or an open connection from carrying over to the
        // next.
        auto client = rig.tls_client(c.token);
        HubReply r = HubRig::call(*client, "consultarsat", as_one);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status != 200) {
            EXPECT_FALSE(r.erro().empty()) << r.body;
            // A refusal must not echo either token, neither the one presented nor the one that
            // would have worked.
            EXPECT_EQ(r.body.dump().find(rig.token(1)), std::string::npos);
            EXPECT_EQ(r.body.dump().find(rig.token(2)), std::string::npos);
        }
    }
    EXPECT_EQ(rig.sat().request_count(), before + 1) << "only the allowed call reached the device";

    // Nothing is told about methods before the caller is known.
    auto anonymous = rig.tls_client(std::nullopt);
    // A known caller would get 404 for this method. Answering 401 shows that the caller is checked
    // before the method name is looked at.
    EXPECT_EQ(HubRig::call(*anonymous, "naoexiste", as_one).status, 401);
    // Another checkout's token cannot read this checkout's last reply either.
    auto other = rig.tls_client(rig.token(2));
    EXPECT_EQ(HubRig::call(*other, "ultimaresposta", as_one).status, 403);
}

TEST_F(HubSecurity, PlainHttpOnlyFromConfiguredAddressesAndOnlyTls12OrLater) {
    // The compatibility listener knows 127.0.0.2 only; this test speaks from 127.0.0.1.
    auto plain = rig.compat_client();
    HubReply refused = HubRig::call(*plain, "consultarsat", {{"numero_caixa", "3"}});
    EXPECT_EQ(refused.status, 403) << refused.body;

    // Plain HTTP on the TLS port gets no HTTP answer.
    const std::string tls = rig.tls_url();
    httplib::ClientImpl wrong_scheme("127.0.0.1", std::stoi(tls.substr(tls.rfind(':') + 1)));
    wrong_scheme.set_read_timeout(5);
    httplib::Result r = wrong_scheme.Post("/hub/v1/consultarsat", "numero_caixa=1",
                                          "application/x-www-form-urlencoded");
    // Either outcome will do: a connection closed without a reply, or a reply that is not a
    // success.
    EXPECT_TRUE(!r || r->status != 200);

    EXPECT_FALSE(handshake(tls, TLS1_1_VERSION));
    // The same helper succeeds with TLS 1.2, which rules out a wrong port or a dead listener as
    // the reason for the failure above.
    EXPECT_TRUE(handshake(tls, TLS1_2_VERSION));
    EXPECT_EQ(rig.sat().request_count(), 0u);
}

// The calls use each secret at least once before anything is searched: the activation code, its
// replacement, the emergency code, both tokens and a code sent by the client.
TEST_F(HubSecurity, SecretsReachNeitherTheLogNorTheJournal) {
    ASSERT_EQ(rig.call_as(1, "consultarstatusoperacional").status, 200);
    HubReply changed = rig.call_as(2, "trocarcodigodeativacao",
                                   {{"novo_codigo_ativacao", "segredo-novo-9"}, {"opcao", "1"}});
    ASSERT_EQ(code_of(changed.retorno()), "18000") << changed.body;
    // This puts the first code back, and brings the emergency code into play on the way.
    HubReply back = rig.call_as(
        2, "trocarcodigodeativacao",
        {{"novo_codigo_ativacao", HUB_CODE}, {"opcao", "2"}, {"codigo_emergencia", EMERGENCY_CODE}});
    ASSERT_EQ(code_of(back.retorno()), "18000") << back.body;
    ASSERT_EQ(rig.call_as(1, "consultarstatusoperacional").status, 200);
    // An old client may still send the code: it is ignored, never kept.
    ASSERT_EQ(rig.call_as(1, "consultarsat", {{"codigo_ativacao", "enviado-pelo-cliente"}}).status, 200);
    // The hub must be down before its journal files are read directly, so that nothing is still
    // being written to them.
    ASSERT_EQ(rig.stop(), 0);

    std::string stored = rig.log();
    // SQLite can keep recent changes in the -wal file beside the database, so reading the main
    // file alone could miss a secret. The side files usually disappear on a clean close, hence the
    // check that they exist.
    for (const char *suffix : {"", "-wal", "-shm"})
        if (std::filesystem::exists(rig.journal_path() + suffix)) stored += read_file(rig.journal_path() + suffix);
    // An empty text would pass every search below, so something known to be recorded has to be
    // found first.
    ASSERT_NE(stored.find("consultarstatusoperacional"), std::string::npos) << "the journal was read";
    for (const std::string &secret : {std::string(HUB_CODE), std::string("segredo-novo-9"), std::string(EMERGENCY_CODE),
                                      std::string("enviado-pelo-cliente"), rig.token(1), rig.token(2)})
        EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace ziduve::test

namespace ziduve::test {
namespace {

TEST(HubTls, OnlyForwardSecretAeadSuitesInTheServersOrder) {
    HubRig rig;
    // An RSA key is asked for because the ECDHE-RSA suites in the table can only be agreed on with
    // an RSA certificate.
    rig.start({.tls = true, .token_checkouts = {1}, .rsa_key = true});
    struct Case {
        std::vector<std::string> options;
        bool accepted;
        std::string suite;  // the one agreed on, when accepted
    };
    // Most rows offer a single suite, so the outcome speaks for that suite alone. In the row with
    // two, the client puts AES256 first and AES128 must still be chosen. The DHE row is refused
    // although it is forward secret and AEAD, so under TLS 1.2 only ECDHE key exchange gets
    // through. SECLEVEL=0 in the last row makes the client itself willing to try TLS 1.1.
    const std::vector<Case> cases = {
        {{"-tls1_3"}, true, "TLS_AES_256_GCM_SHA384"},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, true, "ECDHE-RSA-AES128-GCM-SHA256"},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, true, "ECDHE-RSA-CHACHA20-POLY1305"},
        // The server's order wins over the client's.
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256"},
         true,
         "ECDHE-RSA-AES128-GCM-SHA256"},
        {{"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, false, ""},        // static RSA key exchange
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, false, ""},     // CBC
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA384"}, false, ""},  // CBC
        {{"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"}, false, ""},
        {{"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false, ""},
    };
    for (const Case &c : cases) {
        // The last option is the cipher list, or the version flag in the row that has none, which
        // is enough to tell the rows apart.
        SCOPED_TRACE(c.options.back());
        auto [accepted, text] = s_client(rig, rig.tls_url(), c.options);
        EXPECT_EQ(accepted, c.accepted) << text;
        if (c.accepted) {
            // The suite is checked only after a successful handshake; a refused one has none to
            // report.
            EXPECT_NE(text.find("Ciphersuite: " + c.suite), std::string::npos) << text;
        }
    }
}

}  // namespace
}  // namespace ziduve::test

namespace ziduve::test {
namespace {

TEST(HubRoles, EachCredentialCallsOnlyWhatItsRoleAllows) {
    HubRig rig;
    rig.start({.tls = true,
               .token_checkouts = {1, 2, 3, 4},
               .token_roles = {{1, "venda"}, {2, "administracao"}, {3, "monitor"}, {4, ""}},
               .compat_clients = {{"127.0.0.2", 5}, {"127.0.0.3", 6}},
               .compat_admin = {"127.0.0.3"}});
    struct Case {
        std::string who;  // "token N" or a compatibility address
        int checkout;
        std::string method;
        int status;
    };
    // The forbidden ativarsat and trocarcodigodeativacao rows send none of their required fields,
    // yet expect 403 and not 400, so the role is checked before the fields. A 200 only means that
    // the hub passed on an answer, whatever code the device gave.
    const std::vector<Case> cases = {
        {"token", 1, "consultarsat", 200},    {"token", 1, "enviardadosvenda", 200},
        {"token", 1, "bloquearsat", 403},     {"token", 1, "trocarcodigodeativacao", 403},
        {"token", 1, "extrairlogs", 403},     {"token", 1, "ativarsat", 403},
        {"token", 2, "bloquearsat", 200},     {"token", 2, "desbloquearsat", 200},
        {"token", 3, "consultarsat", 403},  // monitor: the state pages only
        {"token", 4, "consultarsat", 200},  // a plain hash is a venda token
        {"token", 4, "bloquearsat", 403},     {"127.0.0.2", 5, "consultarsat", 200},
        {"127.0.0.2", 5, "bloquearsat", 403}, {"127.0.0.2", 5, "desbloquearsat", 403},
        {"127.0.0.3", 6, "bloquearsat", 200}, {"127.0.0.3", 6, "desbloquearsat", 200},
    };
    // Counts the rows that expect 200, eight of the sixteen, to be compared with what the device
    // received. The rig is new, so its count starts at zero.
    std::size_t allowed = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.who + " " + std::to_string(c.checkout) + " " + c.method);
        std::string body = "numero_caixa=" + std::to_string(c.checkout);
        // The value decodes to <CFe/>, the least that fills the required field. Without it the
        // sale would fail with 400 and say nothing about the role.
        if (c.method == "enviardadosvenda") body += "&dados_venda=%3CCFe%2F%3E";
        int status = 0;
        nlohmann::json answer;
        if (c.who == "token") {
            auto client = rig.tls_client(rig.token(c.checkout));
            httplib::Result r = client->Post(("/hub/v1/" + c.method).c_str(), body,
                                             "application/x-www-form-urlencoded");
            ASSERT_TRUE(r);
            status = r->status;
            answer = nlohmann::json::parse(r->body, nullptr, false);
        } else {
            // Compatibility callers are told apart by source address, so the request is written by
            // hand and sent from the address in the row. Content-Length is taken from the finished
            // body and must match it.
            RawReply r = raw_exchange(c.who, rig.compat_url(),
                                      "POST /hub/v1/" + c.method +
                                          " HTTP/1.1\r\nHost: hub\r\nConnection: close\r\nContent-Type: "
                                          "application/x-www-form-urlencoded\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body);
            status = r.status;
            answer = r.body;
        }
        EXPECT_EQ(status, c.status) << answer;
        if (c.status == 403) {
            // The hub also answers 403 for a wrong address or checkout. The word papel in the
            // message shows that the role was the reason.
            EXPECT_NE(answer.value("erro", "").find("papel"), std::string::npos) << answer;
        }
        if (c.status == 200) ++allowed;
    }
    EXPECT_EQ(rig.sat().request_count(), allowed) << "no refused call reached the device";
    // Refusals are logged as well, with status, method and origin, so that a blocked attempt can
    // be traced to its address.
    EXPECT_NE(rig.log().find("recusada status=403 metodo=bloquearsat origem=127.0.0.2"), std::string::npos)
        << rig.log();
}

}  // namespace
}  // namespace ziduve::test
