// Through the hub over real HTTP: fiscal replies lost on the line are asked
// back from the device by session, and a busy device is asked again.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "hub_rig.h"

namespace ziduve::test {
namespace {

using namespace std::chrono_literals;

// What the journal records of the call that used this session.
struct Notes {
    std::string state, recovery, reply;
    int busy_retries = -1;
};
// Not while the hub runs (it holds its journal).
Notes journal_notes(const std::string &path, int session) {
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT estado, recuperacao, tentativas_ocupado, COALESCE(resposta, '') FROM chamadas"
                       " WHERE sessao = ? ORDER BY id DESC LIMIT 1",
                       -1, &s, nullptr);
    sqlite3_bind_int(s, 1, session);
    Notes n;
    if (sqlite3_step(s) == SQLITE_ROW) {
        n.state = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
        n.recovery = reinterpret_cast<const char *>(sqlite3_column_text(s, 1));
        n.busy_retries = sqlite3_column_int(s, 2);
        n.reply = reinterpret_cast<const char *>(sqlite3_column_text(s, 3));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return n;
}

std::size_t count_command(const emu::Emulator &sat, const std::string &command) {
    std::size_t n = 0;
    for (const emu::Request &r : sat.requests()) n += r.command == command;
    return n;
}

class HubRecovery : public ::testing::Test {
protected:
    void SetUp() override { rig.start({.tls = false, .compat_clients = {{"127.0.0.1", 1}}}); }
    HubReply sell() { return rig.call_as(1, "enviardadosvenda", {{"dados_venda", sale_document()}}); }
    HubReply cancel(const std::string &key) {
        std::string cancellation = read_file(ZIDUVE_EXAMPLES_DIR "/cfe-cancelamento.xml");
        const std::size_t attribute = cancellation.find("chCanc=\"") + 8;
        cancellation.replace(attribute, cancellation.find('"', attribute) - attribute, key);
        return rig.call_as(1, "cancelarultimavenda", {{"chave_cfe", key}, {"dados_cancelamento", cancellation}});
    }
    // The device's own reply to the lost call, as it answered the hub's query for it.
    std::string stored_reply(int session) {
        for (const emu::Request &r : rig.sat().requests())
            if (r.command == "ConsultarNumeroSessao" && r.args.at(1) == std::to_string(session))
                return r.reply.value_or("");
        return "";
    }
    HubRig rig;
};

TEST_F(HubRecovery, ASaleWhoseReplyIsLostIsAnsweredWithTheIssuedSaleOnce) {
    // The device issues the sale and the reply never comes.
    rig.sat().add_fault({.command = "EnviarDadosVenda", .kind = emu::CommandFault::Kind::reply_lost});
    HubReply sold = sell();
    ASSERT_EQ(sold.status, 200) << sold.body << rig.log();
    EXPECT_EQ(code_of(sold.retorno()), "06000") << sold.retorno();
    EXPECT_EQ(sold.body.value("recuperada", false), true) << sold.body;
    EXPECT_EQ(std::stoi(split_fields(sold.retorno()).at(0)), sold.session());
    EXPECT_EQ(sold.retorno(), stored_reply(sold.session())) << "the device's key and document";
    EXPECT_EQ(split_fields(sold.retorno()).at(8).substr(0, 3), "CFe");
    EXPECT_EQ(count_command(rig.sat(), "EnviarDadosVenda"), 1u) << "issued once";

    // A checkout that lost the connection asks again.
    HubReply last = rig.call_as(1, "ultimaresposta");
    EXPECT_EQ(last.retorno(), sold.retorno());
    EXPECT_EQ(last.body.value("recuperada", false), true) << last.body;
    // The monitoring counts it (counted before the checkout was answered).
    httplib::Result metrics = rig.compat_client()->Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("\nziduve_hub_recovered_total{method=\"enviardadosvenda\"} 1.0\n"), std::string::npos)
        << metrics->body;

    rig.stop();
    const Notes notes = journal_notes(rig.journal_path(), sold.session());
    EXPECT_EQ(notes.state, "respondida");
    EXPECT_EQ(notes.recovery, "recuperada");
    EXPECT_EQ(notes.reply, sold.retorno());
}

TEST_F(HubRecovery, ASaleAnsweredAfterTheTimeoutIsAnsweredWithTheIssuedSaleOnce) {
    // Beyond the sale's 25 s (whole seconds): the library gives up, the device still answers.
    rig.sat().add_fault({.command = "EnviarDadosVenda", .kind = emu::CommandFault::Kind::late, .late = 27500ms});
    HubReply sold = sell();
    ASSERT_EQ(sold.status, 200) << sold.body << rig.log();
    EXPECT_EQ(code_of(sold.retorno()), "06000") << sold.retorno();
    EXPECT_EQ(sold.body.value("recuperada", false), true) << sold.body;
    EXPECT_EQ(sold.retorno(), stored_reply(sold.session())) << "the late reply itself is not taken for the answer";
    EXPECT_EQ(count_command(rig.sat(), "EnviarDadosVenda"), 1u) << "issued once";
}

TEST_F(HubRecovery, ACancellationAnsweredAfterTheTimeoutIsAnsweredWithTheDevicesReply) {
    HubReply sold = sell();
    ASSERT_EQ(code_of(sold.retorno()), "06000") << sold.body;
    // Beyond the cancellation's 8 s: the library gives up, the device still answers.
    rig.sat().script(emu::Behaviour::delayed(9500ms));
    HubReply cancelled = cancel(split_fields(sold.retorno()).at(8));
    ASSERT_EQ(cancelled.status, 200) << cancelled.body << rig.log();
    EXPECT_EQ(code_of(cancelled.retorno()), "07000") << cancelled.retorno();
    EXPECT_EQ(cancelled.body.value("recuperada", false), true);
    EXPECT_EQ(cancelled.retorno(), stored_reply(cancelled.session()));
    EXPECT_EQ(count_command(rig.sat(), "CancelarUltimaVenda"), 1u);
    rig.stop();
    EXPECT_EQ(journal_notes(rig.journal_path(), cancelled.session()).recovery, "recuperada");
}

TEST_F(HubRecovery, ALostCallTheDeviceNeverDidIsAnsweredAsTheFailureAndJournaledAsChecked) {
    HubReply sold = sell();
    ASSERT_EQ(code_of(sold.retorno()), "06000") << sold.body;
    // The request is lost on its way: the device neither acts nor answers.
    rig.sat().script(emu::Behaviour{.body = std::string(), .reply = false});
    HubReply cancelled = cancel(split_fields(sold.retorno()).at(8));
    ASSERT_EQ(cancelled.status, 200) << cancelled.body;
    EXPECT_EQ(code_of(cancelled.retorno()), "") << "the library's failure, as without the hub";
    EXPECT_FALSE(cancelled.body.contains("recuperada"));
    EXPECT_EQ(code_of(stored_reply(cancelled.session())), "11003");
    rig.stop();
    EXPECT_EQ(journal_notes(rig.journal_path(), cancelled.session()).recovery, "verificada");
}

TEST_F(HubRecovery, ABusyDeviceIsAskedAgainAFewTimes) {
    struct Case {
        int busy;           // busy answers before it works (-1: always)
        std::string code;   // what the checkout gets
        std::size_t sales;  // sale requests the device saw
        int journaled_retries;
    };
    std::vector<std::pair<int, int>> journaled;  // session, retries expected
    for (const Case &c : {Case{2, "06000", 3, 2}, Case{-1, "06098", 5, 4}}) {
        SCOPED_TRACE(c.busy);
        rig.sat().clear_requests();
        // The emulator's busy fault; "always" is more refusals than the hub makes attempts.
        rig.sat().add_fault(
            {.command = "EnviarDadosVenda", .kind = emu::CommandFault::Kind::busy, .busy = c.busy < 0 ? 1000 : c.busy});
        HubReply sold = sell();
        ASSERT_EQ(sold.status, 200) << sold.body;
        EXPECT_EQ(code_of(sold.retorno()), c.code) << sold.retorno();
        EXPECT_EQ(count_command(rig.sat(), "EnviarDadosVenda"), c.sales);
        EXPECT_EQ(rig.sat().requests().back().session, sold.session()) << "answered with the last attempt";
        EXPECT_FALSE(sold.body.contains("recuperada"));
        // Every session the call used, the answering one last.
        ASSERT_EQ(sold.body.value("sessoes", std::vector<int>()).size(), c.sales) << sold.body;
        EXPECT_EQ(sold.body["sessoes"].back(), sold.session());
        journaled.emplace_back(sold.session(), c.journaled_retries);
    }
    rig.stop();
    for (const auto &[session, retries] : journaled)
        EXPECT_EQ(journal_notes(rig.journal_path(), session).busy_retries, retries);
}

}  // namespace
}  // namespace ziduve::test
