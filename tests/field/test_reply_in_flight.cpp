// A device still busy with a command when its host gives up: the reply goes
// out only after the device has read the next request, so it arrives while
// the recovery query waits for its own answer. The query returns the reply
// that answers it (for a sale's session, the sale's) and never another
// command's.
#include "field.h"

namespace ziduve::field {
namespace {

using emu::Behaviour;

TEST(ReplyInFlight, RecoveryQueriesRightAfterATimedOutSaleReturnTheSale) {
    Rig rig({.keep_open = false});
    test::Library &lib = rig.lib();
    ASSERT_TRUE(lib.loaded());

    rig.sat().script(Behaviour{.after_next_request = true});
    EXPECT_STREQ(lib.EnviarDadosVenda(9001, CODE, sale_document().c_str()), TEXT_TIMEOUT);
    const std::string key = rig.sat().device_state().last_key;
    ASSERT_FALSE(key.empty()) << "the device did not issue the sale";

    // The sale's own late reply arrives first and answers for its session,
    // but packed: the query passes over it and takes the device's answer,
    // the stored reply whole, as text.
    const std::string by_session = lib.ConsultarNumeroSessao(9002, CODE, 9001);
    const auto sale = rig.request(1);
    ASSERT_EQ(sale.command, "EnviarDadosVenda");
    ASSERT_TRUE(sale.reply.has_value());
    const auto query = rig.request(2);
    ASSERT_EQ(query.command, "ConsultarNumeroSessao");
    ASSERT_TRUE(query.reply.has_value());
    EXPECT_EQ(by_session, *query.reply);
    EXPECT_EQ(field_of(by_session, 0), "009001");
    EXPECT_EQ(field_of(by_session, 1), "06000");
    EXPECT_NE(field_of(by_session, 8).find(key), std::string::npos) << by_session.substr(0, 200);
    EXPECT_LOGGED(rig.take_log(),
                  "LIB|info|ConsultarNumeroSessao:9002 resposta atrasada de outra sessao descartada "
                  "(sessao=9001, " +
                      std::to_string(13 + sale.reply->size() + 1) + " bytes).");

    const std::string last = lib.ConsultarUltimaSessaoFiscal(9003, CODE);
    EXPECT_EQ(field_of(last, 0), "009001") << last.substr(0, 200);
    EXPECT_EQ(field_of(last, 1), "06000");
    EXPECT_NE(field_of(last, 8).find(key), std::string::npos);

    // A status query's late reply ahead of either query is passed over.
    for (const bool by_number : {true, false}) {
        SCOPED_TRACE(by_number ? "ConsultarNumeroSessao" : "ConsultarUltimaSessaoFiscal");
        rig.sat().script(Behaviour{.after_next_request = true});
        EXPECT_STREQ(lib.ConsultarSAT(9004), TEXT_TIMEOUT);
        const std::string recovered = by_number ? lib.ConsultarNumeroSessao(9005, CODE, 9001)
                                                : lib.ConsultarUltimaSessaoFiscal(9005, CODE);
        EXPECT_EQ(field_of(recovered, 0), "009001") << recovered.substr(0, 200);
        EXPECT_EQ(field_of(recovered, 1), "06000");
        EXPECT_NE(field_of(recovered, 8).find(key), std::string::npos);
    }
    // The sale's packed reply again, late behind a status query this time,
    // ahead of the last fiscal session's query: passed over as well.
    rig.sat().script(Behaviour{.body = *sale.reply, .after_next_request = true});
    EXPECT_STREQ(lib.ConsultarSAT(9006), TEXT_TIMEOUT);
    const std::string last_again = lib.ConsultarUltimaSessaoFiscal(9007, CODE);
    const auto own_answer = rig.request(rig.request_count());
    ASSERT_EQ(own_answer.command, "ConsultarUltimaSessaoFiscal");
    ASSERT_TRUE(own_answer.reply.has_value());
    EXPECT_EQ(last_again, *own_answer.reply);
    EXPECT_NE(field_of(last_again, 8).find(key), std::string::npos) << last_again.substr(0, 200);
}

// The host that sent the command is killed while it waits; the next host's
// query goes out before the late reply arrives, and takes only its own.
TEST(ReplyInFlight, ANewHostsQueryPassesOverTheKilledHostsLateReply) {
    Rig rig({.keep_open = false}, Load::later);
    rig.sat().script(Behaviour{.after_next_request = true});
    {
        Host waiting(rig.dir().path(), {"ConsultarSAT", "--sessao", "8100"});
        ASSERT_TRUE(rig.sat().wait_for_request(1, 10s)) << "the first host's request never came";
        waiting.kill_now();
    }
    Host next(rig.dir().path(), {"ConsultarUltimaSessaoFiscal", "--sessao", "8101"});
    const auto [status, out] = next.finish();
    EXPECT_EQ(field_of(out, 0), "008101") << out;
    EXPECT_EQ(field_of(out, 1), "19003") << "no sale yet: the query's own answer";
    ASSERT_EQ(rig.sat().request_count(), 2u);
    EXPECT_EQ(rig.sat().requests()[1].command, "ConsultarUltimaSessaoFiscal");
}

// With KEEP_OPEN 0 a command that failed lets the port go at once: another
// program can take its turn right after a timeout.
TEST(ReplyInFlight, ASecondProcessOpensThePortRightAfterATimeout) {
    Rig rig({.keep_open = false});
    ASSERT_TRUE(rig.lib().loaded());
    rig.sat().script(Behaviour::silent());
    EXPECT_STREQ(rig.lib().ConsultarSAT(7001), TEXT_TIMEOUT);
    EXPECT_FALSE(rig.port_held());

    Host second(rig.dir().path(), {"ConsultarSAT", "--sessao", "7100"});
    const auto [status, out] = second.finish();
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.rfind("007100|08000|", 0), 0u) << out;
}

}  // namespace
}  // namespace ziduve::field
