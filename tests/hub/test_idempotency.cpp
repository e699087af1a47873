// Idempotent calls through the hub over real HTTP: a sale repeated with its
// key after the connection dropped issues one receipt.
#include <gtest/gtest.h>

#include "hub_rig.h"

namespace ziduve::test {
namespace {

using namespace std::chrono_literals;

std::size_t sales_seen(const emu::Emulator &sat) {
    std::size_t n = 0;
    for (const emu::Request &r : sat.requests()) n += r.command == "EnviarDadosVenda";
    return n;
}

TEST(HubIdempotency, ASaleRepeatedWithItsKeyAfterADroppedConnectionIssuesOneReceipt) {
    HubRig rig;
    rig.start({.tls = false, .compat_clients = {{"127.0.0.1", 1}}});
    const std::string sale = sale_document();
    rig.sat().script(emu::Behaviour::delayed(1500ms));
    {
        // The checkout gives up on the first try and hangs up.
        auto impatient = rig.compat_client();
        impatient->set_read_timeout(0, 300000);
        httplib::Headers headers{{"Idempotency-Key", "venda-0001"}};
        auto gone = impatient->Post("/hub/v1/enviardadosvenda", headers,
                                    httplib::Params{{"numero_caixa", "1"}, {"dados_venda", sale}});
        EXPECT_FALSE(gone) << "the checkout was meant to give up";
    }
    ASSERT_TRUE(rig.sat().wait_for_request(1, 5s));

    // The same sale again, as a form field this time: while the first still
    // runs (it waits for it) and after.
    const httplib::Params again{{"dados_venda", sale}, {"chave_idempotencia", "venda-0001"}};
    const HubReply first = rig.call_as(1, "enviardadosvenda", again);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(code_of(first.retorno()), "06000");
    EXPECT_EQ(first.body.value("repetida", false), true);
    const HubReply second = rig.call_as(1, "enviardadosvenda", again);
    EXPECT_EQ(second.retorno(), first.retorno());
    EXPECT_EQ(second.session(), first.session());
    EXPECT_EQ(sales_seen(rig.sat()), 1u) << "one receipt";

    // The key outlives the hub: it is in the journal. (The rig clears the
    // device's request record when the hub is up again.)
    rig.stop();
    rig.start({.tls = false, .compat_clients = {{"127.0.0.1", 1}}});
    const HubReply after_restart = rig.call_as(1, "enviardadosvenda", again);
    EXPECT_EQ(after_restart.retorno(), first.retorno());
    EXPECT_EQ(sales_seen(rig.sat()), 0u) << "no sale after the restart";

    // The key with another sale is refused.
    httplib::Params other = again;
    other.find("dados_venda")->second += " ";
    EXPECT_EQ(rig.call_as(1, "enviardadosvenda", other).status, 409);
    EXPECT_EQ(sales_seen(rig.sat()), 0u);
}

TEST(HubIdempotency, BadKeysAreRefusedBeforeTheDevice) {
    HubRig rig;
    rig.start({.tls = false, .compat_clients = {{"127.0.0.1", 1}}});
    for (const std::string &key : {std::string(), std::string("com espaço"), std::string(256, 'k')}) {
        HubReply r = rig.call_as(1, "consultarsat", {{"chave_idempotencia", key}});
        EXPECT_EQ(r.status, 400) << key;
        EXPECT_NE(r.erro().find("chave de idempotência"), std::string::npos) << r.erro();
    }
    auto client = rig.compat_client();
    auto differ = client->Post("/hub/v1/consultarsat", httplib::Headers{{"Idempotency-Key", "a"}},
                               httplib::Params{{"numero_caixa", "1"}, {"chave_idempotencia", "b"}});
    ASSERT_TRUE(differ);
    EXPECT_EQ(differ->status, 400);
    EXPECT_EQ(rig.sat().request_count(), 0u);
}

}  // namespace
}  // namespace ziduve::test
