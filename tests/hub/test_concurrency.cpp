// Sixteen checkouts at once, 200 mixed commands each (sales included): every
// reply reaches its own caller with its own session number, none is lost or
// duplicated, and the device sees the calls one at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>
#include <thread>

#include "hub_rig.h"

namespace ziduve::test {
namespace {

// Runs one thread per checkout against a single hub over TLS, each with its own token and
// keep-alive client, and keeps what every caller got. The checks start only after the threads are
// joined and the hub has stopped, so nothing they read still changes. The same calls are then
// compared from three sides: the replies the callers hold, the rows of the journal, and the
// requests the emulated device recorded. Replies and journal are matched without regard to order,
// journal and device strictly in order.
constexpr int CHECKOUTS = 16;
constexpr int CALLS_EACH = 200;

// One call as its caller saw it. The -1 defaults stand for "not received" or, in asked_session,
// "not asked"; checkouts are numbered from 1, so -1 never matches one.
struct Record {
    int checkout = 0;
    std::string method;
    int status = 0;
    int session = -1;
    int body_checkout = -1;
    std::string retorno;
    int asked_session = -1;  // consultarnumerosessao
};

TEST(HubConcurrency, SixteenCheckoutsTwoHundredMixedCommandsEach) {
    HubRig rig;
    std::vector<int> checkouts;
    for (int c = 1; c <= CHECKOUTS; ++c) checkouts.push_back(c);
    rig.start({.tls = true, .token_checkouts = checkouts});
    const std::string sale = sale_document();

    std::vector<std::vector<Record>> records(CHECKOUTS);
    std::vector<std::thread> threads;
    for (int t = 0; t < CHECKOUTS; ++t) {
        // t is copied because the loop goes on changing it while the thread runs; the rest is
        // shared by reference and outlives the threads, which are joined in this scope.
        threads.emplace_back([&, t] {
            const int checkout = t + 1;
            auto client = rig.tls_client(rig.token(checkout));
            client->set_keep_alive(true);
            int previous_session = -1;
            for (int i = 0; i < CALLS_EACH; ++i) {
                Record r;
                r.checkout = checkout;
                httplib::Params fields{{"numero_caixa", std::to_string(checkout)}};
                // Adding t shifts the mix, so at the same i the threads send different commands:
                // at i = 0 thread 0 sends consultarsat, thread 1 a sale, thread 2 a status query.
                switch ((i + t) % 4) {
                case 0: r.method = "consultarsat"; break;
                case 1:
                    r.method = "enviardadosvenda";
                    fields.emplace("dados_venda", sale);
                    break;
                case 2: r.method = "consultarstatusoperacional"; break;
                default:
                    // Threads with t % 4 == 3 arrive here on their first call, with no session to
                    // ask about yet, and send consultarsat instead.
                    if (previous_session < 0) {
                        r.method = "consultarsat";
                        break;
                    }
                    r.method = "consultarnumerosessao";
                    r.asked_session = previous_session;
                    fields.emplace("numero_sessao", std::to_string(previous_session));
                }
                HubReply reply = HubRig::call(*client, r.method, fields);
                r.status = reply.status;
                r.session = reply.session();
                // value() works on JSON objects only; any other body leaves -1 instead of throwing
                // inside the thread, which would end the whole test program.
                r.body_checkout = reply.body.is_object() ? reply.body.value("numero_caixa", -1) : -1;
                r.retorno = reply.retorno();
                previous_session = r.session;
                // No lock is needed: the outer vector has its full size before the threads start,
                // and each thread appends only to its own element.
                records[t].push_back(std::move(r));
            }
        });
    }
    for (std::thread &th : threads) th.join();
    ASSERT_EQ(rig.stop(), 0);

    // The first two digits of the reply code tell the command. A command added to the switch needs
    // an entry here, since at() throws for an unknown one.
    const std::map<std::string, std::string> family{
        {"consultarsat", "08"}, {"enviardadosvenda", "06"}, {"consultarstatusoperacional", "10"}};
    // A multiset keeps equal entries, so a reply delivered twice counts twice and the comparison
    // with the journal fails.
    std::multiset<std::tuple<int, int, std::string>> received;
    for (const auto &mine : records) {
        ASSERT_EQ(mine.size(), static_cast<std::size_t>(CALLS_EACH));
        for (const Record &r : mine) {
            SCOPED_TRACE(std::to_string(r.checkout) + " " + r.method);
            ASSERT_EQ(r.status, 200) << r.retorno;
            EXPECT_EQ(r.body_checkout, r.checkout);
            const std::vector<std::string> f = split_fields(r.retorno);
            ASSERT_GE(f.size(), 2u) << r.retorno;
            // This reply repeats an earlier one, so its first field holds the session asked about,
            // while r.session is the number of the query itself.
            if (r.method == "consultarnumerosessao") {
                // The stored reply of the caller's own previous call.
                EXPECT_EQ(std::stoi(f[0]), r.asked_session) << r.retorno;
            } else {
                // For the other commands both numbers are the same call's. A sale's code "06000"
                // splits into "06" for the command and "000" for success.
                EXPECT_EQ(std::stoi(f[0]), r.session) << r.retorno;
                EXPECT_EQ(f[1].substr(0, 2), family.at(r.method)) << r.retorno;
                EXPECT_EQ(f[1].substr(2), "000") << r.retorno;
            }
            received.emplace(r.checkout, r.session, r.retorno);
        }
    }

    // The journal holds each call once, with the reply its caller got.
    const std::vector<JournalRow> rows = journal_rows(rig.journal_path());
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(CHECKOUTS * CALLS_EACH));
    std::multiset<std::tuple<int, int, std::string>> journaled;
    for (const JournalRow &row : rows) {
        EXPECT_EQ(row.state, "respondida");
        journaled.emplace(row.checkout, row.session, row.reply);
    }
    EXPECT_TRUE(journaled == received) << "lost or duplicated replies";

    // The device saw exactly these calls, one after the other, in the journal's order.
    const std::vector<emu::Request> seen = rig.sat().requests();
    // Equal sizes also keep rows[i] in range in the loop below.
    ASSERT_EQ(seen.size(), rows.size());
    EXPECT_EQ(rig.sat().bad_frames(), 0u);
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].session, rows[i].session) << "call " << i;

    // No session number repeats one of the last hundred of any checkout.
    std::map<int, std::deque<int>> recent;
    // Each row is checked against the windows of all checkouts seen so far, its own included, and
    // only then added; added first, it would match itself.
    for (const JournalRow &row : rows) {
        for (const auto &[checkout, sessions] : recent)
            ASSERT_EQ(std::count(sessions.begin(), sessions.end(), row.session), 0)
                << "session " << row.session << " of checkout " << row.checkout << " repeats one of " << checkout;
        std::deque<int> &mine = recent[row.checkout];
        mine.push_back(row.session);
        // A number leaves the window once its checkout has made 100 later calls, and may then be
        // used again.
        if (mine.size() > 100) mine.pop_front();
    }
}

}  // namespace
}  // namespace ziduve::test
