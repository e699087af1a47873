// Who may use the hub: a bearer token per checkout over TLS 1.2 or later,
// and plain HTTP only from configured addresses. Secrets stay out of the
// log, the journal and the answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hub_rig.h"

namespace ziduve::test {
namespace {

// Whether a TLS handshake with at most `max_version` succeeds against the URL.
bool handshake(const std::string &url, int max_version) {
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx, 0);  // let this client offer the old versions at all
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, max_version);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    const bool ok = SSL_connect(ssl) == 1;
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return ok;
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
    const std::vector<Case> cases = {
        {"no token", std::nullopt, 401},
        {"a wrong token", std::string(64, 'f'), 401},
        {"another checkout's token", rig.token(2), 403},
        {"its own token", rig.token(1), 200},
    };
    const std::size_t before = rig.sat().request_count();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto client = rig.tls_client(c.token);
        HubReply r = HubRig::call(*client, "consultarsat", as_one);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status != 200) {
            EXPECT_FALSE(r.erro().empty()) << r.body;
            EXPECT_EQ(r.body.dump().find(rig.token(1)), std::string::npos);
            EXPECT_EQ(r.body.dump().find(rig.token(2)), std::string::npos);
        }
    }
    EXPECT_EQ(rig.sat().request_count(), before + 1) << "only the allowed call reached the device";

    // Nothing is told about methods before the caller is known.
    auto anonymous = rig.tls_client(std::nullopt);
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
    EXPECT_TRUE(!r || r->status != 200);

    EXPECT_FALSE(handshake(tls, TLS1_1_VERSION));
    EXPECT_TRUE(handshake(tls, TLS1_2_VERSION));
    EXPECT_EQ(rig.sat().request_count(), 0u);
}

TEST_F(HubSecurity, SecretsReachNeitherTheLogNorTheJournal) {
    ASSERT_EQ(rig.call_as(1, "consultarstatusoperacional").status, 200);
    HubReply changed = rig.call_as(2, "trocarcodigodeativacao",
                                   {{"novo_codigo_ativacao", "segredo-novo-9"}, {"opcao", "1"}});
    ASSERT_EQ(code_of(changed.retorno()), "18000") << changed.body;
    HubReply back = rig.call_as(
        2, "trocarcodigodeativacao",
        {{"novo_codigo_ativacao", HUB_CODE}, {"opcao", "2"}, {"codigo_emergencia", EMERGENCY_CODE}});
    ASSERT_EQ(code_of(back.retorno()), "18000") << back.body;
    ASSERT_EQ(rig.call_as(1, "consultarstatusoperacional").status, 200);
    // An old client may still send the code: it is ignored, never kept.
    ASSERT_EQ(rig.call_as(1, "consultarsat", {{"codigo_ativacao", "enviado-pelo-cliente"}}).status, 200);
    ASSERT_EQ(rig.stop(), 0);

    std::string stored = rig.log();
    for (const char *suffix : {"", "-wal", "-shm"})
        if (std::filesystem::exists(rig.journal_path() + suffix)) stored += read_file(rig.journal_path() + suffix);
    ASSERT_NE(stored.find("consultarstatusoperacional"), std::string::npos) << "the journal was read";
    for (const std::string &secret : {std::string(HUB_CODE), std::string("segredo-novo-9"), std::string(EMERGENCY_CODE),
                                      std::string("enviado-pelo-cliente"), rig.token(1), rig.token(2)})
        EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace ziduve::test
