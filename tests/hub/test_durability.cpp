// Nothing lost: a caller that hung up mid-sale gets the reply back, a hub
// killed with SIGKILL restarts with a consistent journal, SIGTERM lets the
// call in progress finish, and the queue's limits answer 503.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include "hub_rig.h"

namespace ziduve::test {
namespace {

using namespace std::chrono_literals;

TEST(HubDurability, ACallerThatHungUpMidSaleGetsTheReplyWithUltimaresposta) {
    HubRig rig;
    rig.start({.tls = false, .compat_clients = {{"127.0.0.1", 4}}});
    ASSERT_EQ(rig.call_as(4, "consultarsat").status, 200);
    rig.sat().script(emu::Behaviour::delayed(1500ms));

    {
        // This caller gives up long before the device answers, and hangs up.
        auto impatient = rig.compat_client();
        impatient->set_read_timeout(0, 300000);
        HubReply gone = HubRig::call(*impatient, "enviardadosvenda",
                                     {{"numero_caixa", "4"}, {"dados_venda", sale_document()}});
        EXPECT_EQ(gone.status, 0) << "the caller was meant to give up";
    }
    ASSERT_TRUE(rig.sat().wait_for_request(2, 5s));

    // Asked while the sale is still with the device: the answer waits for it.
    HubReply last = rig.call_as(4, "ultimaresposta");
    ASSERT_EQ(last.status, 200) << last.body;
    EXPECT_EQ(last.body.value("metodo", ""), "enviardadosvenda");
    EXPECT_EQ(last.body.value("estado", ""), "respondida");
    EXPECT_EQ(code_of(last.retorno()), "06000") << last.retorno();
    EXPECT_EQ(std::stoi(split_fields(last.retorno()).at(0)), last.session());
    EXPECT_EQ(rig.sat().requests().at(1).session, last.session());
    EXPECT_EQ(rig.sat().request_count(), 2u) << "the sale was made once";
}

TEST(HubDurability, AHubKilledMidCallsRestartsWithAConsistentJournal) {
    HubRig rig;
    const std::vector<int> checkouts{1, 2, 3, 4};
    const HubSetup setup{.tls = true, .token_checkouts = checkouts};
    rig.start(setup);
    // Each answer takes a moment, so that the kill finds calls under way.
    rig.sat().set_default(emu::Behaviour::delayed(5ms));

    std::atomic<int> answered{0};
    std::vector<std::vector<std::pair<int, std::string>>> received(checkouts.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < checkouts.size(); ++t) {
        threads.emplace_back([&, t] {
            const int checkout = checkouts[t];
            auto client = rig.tls_client(rig.token(checkout));
            client->set_keep_alive(true);
            const std::string sale = sale_document();
            for (int i = 0;; ++i) {
                httplib::Params fields{{"numero_caixa", std::to_string(checkout)}};
                if (i % 2) fields.emplace("dados_venda", sale);
                HubReply r = HubRig::call(*client, i % 2 ? "enviardadosvenda" : "consultarsat", fields);
                if (r.status != 200) return;  // the hub is gone
                received[t].emplace_back(r.session(), r.retorno());
                ++answered;
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (answered < 80 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    rig.kill_hard();
    for (std::thread &th : threads) th.join();  // each stops at its first failed call
    ASSERT_GE(answered, 80) << rig.log();
    rig.sat().set_default({});

    std::string integrity;
    std::vector<JournalRow> rows = journal_rows(rig.journal_path(), &integrity);
    rig.start(setup);
    EXPECT_EQ(integrity, "ok");
    int interrupted = 0;
    for (std::size_t t = 0; t < checkouts.size(); ++t) {
        SCOPED_TRACE("checkout " + std::to_string(checkouts[t]));
        std::vector<const JournalRow *> mine;
        for (const JournalRow &row : rows)
            if (row.checkout == checkouts[t]) mine.push_back(&row);
        // What the caller got, in order, then at most the one call the kill cut off.
        ASSERT_GE(mine.size(), received[t].size());
        ASSERT_LE(mine.size(), received[t].size() + 1);
        for (std::size_t i = 0; i < received[t].size(); ++i) {
            EXPECT_EQ(mine[i]->state, "respondida");
            EXPECT_EQ(mine[i]->session, received[t][i].first);
            EXPECT_EQ(mine[i]->reply, received[t][i].second);
        }
        // Read before the restart: the call the kill cut off is still under way in the file.
        const bool cut = mine.size() > received[t].size();
        if (cut) {
            EXPECT_EQ(mine.back()->state, "em_curso");
            ++interrupted;
        }

        HubReply last = rig.call_as(checkouts[t], "ultimaresposta");
        ASSERT_EQ(last.status, 200) << last.body;
        EXPECT_EQ(last.session(), mine.back()->session);
        // A sale the kill cut off is settled at the restart, before the hub serves.
        const bool sale = mine.back()->method == "enviardadosvenda";
        EXPECT_EQ(last.body.value("estado", ""), !cut ? "respondida" : sale ? "respondida" : "interrompida");
    }
    // A call at the device and the replies awaiting their commit: at most
    // one per checkout (each waits for its answer).
    EXPECT_LE(interrupted, static_cast<int>(checkouts.size()));
    if (interrupted) {
        EXPECT_NE(rig.log().find("interrompidas"), std::string::npos);
    }

    // Calls go on after the restart, with session numbers kept apart from the old ones.
    for (int round = 0; round < 5; ++round)
        for (int checkout : checkouts) ASSERT_EQ(rig.call_as(checkout, "consultarsat").status, 200);
    ASSERT_EQ(rig.stop(), 0);
    rows = journal_rows(rig.journal_path());
    std::map<int, std::deque<int>> recent;
    for (const JournalRow &row : rows) {
        EXPECT_NE(row.state, "em_curso");
        for (const auto &[checkout, sessions] : recent)
            ASSERT_EQ(std::count(sessions.begin(), sessions.end(), row.session), 0) << row.session;
        std::deque<int> &mine = recent[row.checkout];
        mine.push_back(row.session);
        if (mine.size() > 100) mine.pop_front();
    }
}

// Two calls behind a running one with one place in the queue: one takes the
// place, the other is refused at once ("cheia").
struct TwoBehind {
    std::future<HubReply> first, second;
    explicit TwoBehind(const HubRig &rig, int checkout) {
        auto call = [&rig, checkout] { return rig.call_as(checkout, "consultarsat"); };
        first = std::async(std::launch::async, call);
        second = std::async(std::launch::async, call);
    }
    // Waits until one of them has its answer: then the other holds the place.
    bool wait_one(std::chrono::milliseconds most) {
        const auto deadline = std::chrono::steady_clock::now() + most;
        while (std::chrono::steady_clock::now() < deadline)
            for (std::future<HubReply> *f : {&first, &second})
                if (f->wait_for(5ms) == std::future_status::ready) return true;
        return false;
    }
    // Both answers' texts; each must be a refusal.
    std::string texts() {
        const HubReply a = first.get(), b = second.get();
        EXPECT_EQ(a.status, 503) << a.body;
        EXPECT_EQ(b.status, 503) << b.body;
        return a.erro() + " / " + b.erro();
    }
};

TEST(HubDurability, SigtermLetsTheCallInProgressFinishAndRefusesTheQueuedOnes) {
    HubRig rig;
    rig.start({.tls = false, .compat_clients = {{"127.0.0.1", 5}}, .queue_max = 1});
    rig.sat().script(emu::Behaviour::delayed(2000ms));
    HubReply sale;
    std::thread first([&] { sale = rig.call_as(5, "enviardadosvenda", {{"dados_venda", sale_document()}}); });
    ASSERT_TRUE(rig.sat().wait_for_request(1, 5s));
    // The stop must find a call in the queue: one refused as "cheia" shows it.
    TwoBehind behind(rig, 5);
    EXPECT_TRUE(behind.wait_one(10s));

    EXPECT_EQ(rig.stop(), 0);
    first.join();
    EXPECT_EQ(sale.status, 200) << sale.body;
    EXPECT_EQ(code_of(sale.retorno()), "06000") << sale.body;
    const std::string texts = behind.texts();
    EXPECT_NE(texts.find("cheia"), std::string::npos) << texts;
    EXPECT_NE(texts.find("parando"), std::string::npos) << texts;
    EXPECT_EQ(rig.sat().request_count(), 1u) << "the queued call never reached the device";
    EXPECT_NE(rig.log().find("metodo=enviardadosvenda sessao=" + std::to_string(sale.session()) + " codigo=06000"),
              std::string::npos);
}

TEST(HubDurability, AFullQueueAndALongWaitAnswer503) {
    HubRig rig;
    rig.start({.tls = false, .compat_clients = {{"127.0.0.1", 6}}, .queue_max = 1, .queue_wait_seconds = 1});
    rig.sat().script(emu::Behaviour::delayed(2000ms));
    HubReply running;
    std::thread a([&] { running = rig.call_as(6, "consultarsat"); });
    ASSERT_TRUE(rig.sat().wait_for_request(1, 5s));
    // The one that takes the place waits too long.
    TwoBehind behind(rig, 6);
    const std::string texts = behind.texts();
    a.join();
    EXPECT_EQ(running.status, 200) << running.body;
    EXPECT_NE(texts.find("cheia"), std::string::npos) << texts;
    EXPECT_NE(texts.find("esgotado"), std::string::npos) << texts;
    EXPECT_EQ(rig.sat().request_count(), 1u);
}

}  // namespace
}  // namespace ziduve::test
