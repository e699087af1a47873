// A crash storm on the hub: eight checkouts sell with idempotency keys while
// the hub is killed with SIGKILL at random moments and restarted, and the
// device now and then loses a reply, answers late or answers busy. Every
// checkout repeats a sale with its key until it has an answer. At the end
// every CF-e the device issued is in the journal, settled, and in the
// archive; none was issued twice for one key; every key was answered; and
// `ziduve-hub verificar` finds nothing wrong.
//
// ZIDUVE_STORM_SALES  sales per checkout (default 20: 160 in all)
// ZIDUVE_STORM_SEED   seed of the kills and faults (default fixed)
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>

#include "archive.h"
#include "hub_rig.h"
#include "soak_support.h"

namespace ziduve::test {
namespace {

using namespace std::chrono_literals;

constexpr int CHECKOUTS = 8;

// The key the checkout sold with, as the CF-e carries it back (infCpl).
std::string sale_with_key(const std::string &sale, const std::string &key) {
    std::string out = sale;
    const std::string thanks = "Obrigado pela preferencia";
    const std::size_t at = out.find(thanks);
    if (at != std::string::npos) out.replace(at, thanks.size(), key);
    return out;
}

std::string tag_text(const std::string &xml, const std::string &tag) {
    const std::size_t a = xml.find("<" + tag + ">");
    const std::size_t b = xml.find("</" + tag + ">");
    return a == std::string::npos || b == std::string::npos ? ""
                                                            : xml.substr(a + tag.size() + 2, b - a - tag.size() - 2);
}

TEST(HubStorm, KilledAtRandomAmidKeyedSalesItLosesNoCfeAndIssuesNoneTwice) {
    const long sales_each = soak::env_number("ZIDUVE_STORM_SALES", 20);
    std::mt19937 random(static_cast<unsigned>(soak::env_number("ZIDUVE_STORM_SEED", 20270104)));

    HubRig rig;
    // Short library timeouts, so that a lost or late reply costs a second, not 25.
    rig.sat().write_ini(rig.dir(), {.timeouts = {{"EnviarDadosVenda", 1}, {"ConsultarNumeroSessao", 2}}});
    std::vector<int> checkouts;
    for (int c = 1; c <= CHECKOUTS; ++c) checkouts.push_back(c);
    const HubSetup setup{.tls = true, .token_checkouts = checkouts};
    rig.start(setup);
    const int first_number = rig.sat().device_state().last_number;
    ASSERT_NE(sale_document().find("Obrigado pela preferencia"), std::string::npos);
    ASSERT_EQ(sale_document().find("venda-c"), std::string::npos);

    std::shared_mutex hub_mutex;  // shared: making a client; exclusive: a kill and a restart
    std::atomic<int> answered{0}, checkouts_done{0};
    std::vector<std::map<std::string, HubReply>> answers(CHECKOUTS);
    std::vector<std::thread> threads;
    for (int t = 0; t < CHECKOUTS; ++t)
        threads.emplace_back([&, t] {
            const int checkout = checkouts[t];
            const std::string sale = sale_document();
            std::unique_ptr<httplib::SSLClient> client;
            for (long i = 0; i < sales_each; ++i) {
                const std::string key = "venda-c" + std::to_string(checkout) + "-" + std::to_string(i);
                const httplib::Params fields{{"numero_caixa", std::to_string(checkout)},
                                             {"dados_venda", sale_with_key(sale, key)},
                                             {"chave_idempotencia", key}};
                const auto deadline = std::chrono::steady_clock::now() + 120s;
                for (;;) {
                    if (std::chrono::steady_clock::now() > deadline) {
                        ADD_FAILURE() << key << " never answered";
                        return;
                    }
                    if (!client) {
                        std::shared_lock lock(hub_mutex);
                        if (!rig.running()) continue;
                        client = rig.tls_client(rig.token(checkout));
                        client->set_keep_alive(true);
                    }
                    const HubReply r = HubRig::call(*client, "enviardadosvenda", fields);
                    if (r.status == 200) {
                        answers[t][key] = r;
                        ++answered;
                        break;
                    }
                    // The hub is gone (a new one is coming), or the call
                    // was cut off and is settled by the next start (503).
                    EXPECT_TRUE(r.status == 0 || r.status == 503) << key << " " << r.status << r.body;
                    client.reset();
                    std::this_thread::sleep_for(5ms);
                }
            }
            ++checkouts_done;
        });

    // Kills at random moments, a fault of the device now and then.
    int kills = 0, faults = 0;
    using Kind = emu::CommandFault::Kind;
    while (checkouts_done < CHECKOUTS) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 250)(random)));
        if (checkouts_done == CHECKOUTS) break;
        if (std::uniform_int_distribution<int>(0, 2)(random) == 0) {
            emu::CommandFault fault{.command = "EnviarDadosVenda"};
            switch (std::uniform_int_distribution<int>(0, 2)(random)) {
            case 0: fault.kind = Kind::reply_lost; break;
            case 1:
                fault.kind = Kind::late;
                fault.late = 1500ms;  // past the library's second
                break;
            default: fault.kind = Kind::busy; fault.busy = std::uniform_int_distribution<int>(1, 2)(random);
            }
            rig.sat().add_fault(fault);
            ++faults;
        }
        std::unique_lock lock(hub_mutex);
        rig.kill_hard();
        ++kills;
        rig.start(setup);
        if (::testing::Test::HasFatalFailure()) break;
    }
    for (std::thread &th : threads) th.join();
    ASSERT_EQ(rig.stop(), 0) << rig.log();
    const std::string log = rig.log();
    auto count = [&log](const std::string &text) {
        std::size_t n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    std::printf(
        "storm: %d sales answered, %d kills, %d device faults; cut off and settled at a start: %zu issued, "
        "%zu not done\n",
        answered.load(), kills, faults, count("resolvida=recuperada"), count("resolvida=verificada"));
    EXPECT_EQ(answered, CHECKOUTS * sales_each) << "every key answered";
    EXPECT_GE(kills, 5);

    // Every CF-e the device issued, once each, journaled as answered.
    const int issued = rig.sat().device_state().last_number - first_number;
    std::map<std::string, std::string> cfe_of_key;  // idempotency key -> the reply that issued its CF-e
    std::set<std::string> access_keys;
    for (const JournalRow &row : journal_rows(rig.journal_path())) {
        EXPECT_NE(row.state, "em_curso");
        if (row.method != "enviardadosvenda" || row.state != "respondida" || code_of(row.reply) != "06000") continue;
        const std::optional<hub::FiscalDocument> document = hub::fiscal_document(row.reply);
        ASSERT_TRUE(document);
        EXPECT_TRUE(access_keys.insert(document->key).second) << "journaled twice: " << document->key;
        const std::string key = tag_text(document->xml, "infCpl");
        EXPECT_TRUE(cfe_of_key.emplace(key, row.reply).second) << "two CF-e for the key " << key;
    }
    EXPECT_EQ(static_cast<int>(access_keys.size()), issued) << "a CF-e the device issued is missing from the journal";
    // Each checkout was answered with its key's CF-e, or with a failure for a sale not made.
    for (int t = 0; t < CHECKOUTS; ++t)
        for (const auto &[key, reply] : answers[t]) {
            auto it = cfe_of_key.find(key);
            if (code_of(reply.retorno()) == "06000") {
                ASSERT_NE(it, cfe_of_key.end()) << key;
                EXPECT_EQ(it->second, reply.retorno()) << key;
            } else {
                EXPECT_EQ(it, cfe_of_key.end()) << key << " was issued, answered " << reply.retorno().substr(0, 60);
            }
        }

    // And each in the archive, equal to the reply; nothing pending or unsettled.
    const ProgramRun verified = rig.run_hub({"verificar", "--config", "hub.json"});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

}  // namespace
}  // namespace ziduve::test
