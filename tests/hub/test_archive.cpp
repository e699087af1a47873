// The CF-e archive through the hub: every document a checkout was answered
// with is on the disk, also when the hub is killed amid concurrent sales;
// verificar agrees, exportar packs them with their index, and the archived
// documents' signatures verify with xmlsec1.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "archive.h"
#include "hub_rig.h"

namespace ziduve::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(HubArchive, EveryAnsweredDocumentIsArchivedThroughAKillAndVerifies) {
    HubRig rig;
    const std::vector<int> checkouts{1, 2, 3};
    const HubSetup setup{.tls = true, .token_checkouts = checkouts};
    rig.start(setup);
    const hub::Archive archive(rig.dir() / "arquivo-cfe");  // beside the journal by default

    // One sale and its cancellation first, then sales from every checkout at once.
    const HubReply sold = rig.call_as(1, "enviardadosvenda", {{"dados_venda", sale_document()}});
    ASSERT_EQ(code_of(sold.retorno()), "06000") << sold.body;
    const std::string key = split_fields(sold.retorno()).at(8);
    std::string cancellation = read_file(ZIDUVE_EXAMPLES_DIR "/cfe-cancelamento.xml");
    const std::size_t attribute = cancellation.find("chCanc=\"") + 8;
    cancellation.replace(attribute, cancellation.find('"', attribute) - attribute, key);
    const HubReply cancelled = rig.call_as(1, "cancelarultimavenda",
                                           {{"chave_cfe", key}, {"dados_cancelamento", cancellation}});
    ASSERT_EQ(code_of(cancelled.retorno()), "07000") << cancelled.body;

    rig.sat().set_default(emu::Behaviour::delayed(5ms));  // calls are under way when the kill comes
    std::atomic<int> answered{0};
    std::vector<std::vector<std::string>> replies(checkouts.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < checkouts.size(); ++t)
        threads.emplace_back([&, t] {
            auto client = rig.tls_client(rig.token(checkouts[t]));
            client->set_keep_alive(true);
            const std::string sale = sale_document();
            for (;;) {
                HubReply r = HubRig::call(*client, "enviardadosvenda",
                                          {{"numero_caixa", std::to_string(checkouts[t])}, {"dados_venda", sale}});
                if (r.status != 200) return;  // the hub is gone
                replies[t].push_back(r.retorno());
                ++answered;
            }
        });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (answered < 30 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    rig.kill_hard();
    for (std::thread &th : threads) th.join();
    ASSERT_GE(answered, 30) << rig.log();
    // The kill may have come before the archive's writer had every file:
    // the journal holds those, and the next start writes them.
    rig.start(setup);
    ASSERT_EQ(rig.stop(), 0);

    replies[0].push_back(sold.retorno());
    replies[0].push_back(cancelled.retorno());
    // Also those whose answer the kill cut off (committed, or settled at the restart).
    std::size_t documents = 0;
    for (const JournalRow &row : journal_rows(rig.journal_path()))
        documents += row.state == "respondida" && hub::fiscal_document(row.reply).has_value();
    for (const auto &mine : replies)
        for (const std::string &reply : mine) {
            const std::optional<hub::FiscalDocument> document = hub::fiscal_document(reply);
            ASSERT_TRUE(document) << reply.substr(0, 40);
            const fs::path path = archive.path_of(*document);
            ASSERT_TRUE(fs::exists(path)) << path;
            EXPECT_EQ(read_file(path.string()), document->xml) << path;
        }

    ProgramRun verified = rig.run_hub({"verificar", "--config", "hub.json"});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find(", 0 com problema"), std::string::npos) << verified.out;

    // The exported zip holds every document with its line in the index.
    ProgramRun exported = rig.run_hub(
        {"exportar", "--config", "hub.json", "--de", "2000-01-01", "--ate", "2099-12-31", "--saida", "p.zip"});
    ASSERT_EQ(exported.status, 0) << exported.out << exported.err;
    ProgramRun index = run_program({"unzip", "-p", "p.zip", "indice.csv"}, rig.dir(), {}, "unzip");
    ASSERT_EQ(index.status, 0) << index.err;
    std::set<std::string> lines;
    for (std::size_t a = 0, b; (b = index.out.find('\n', a)) != std::string::npos; a = b + 1)
        lines.insert(index.out.substr(a, b - a));
    EXPECT_EQ(lines.size(), documents + 1) << index.out;  // each document once, and the header
    bool sale_marked = false;
    for (const std::string &line : lines)
        sale_marked |= line.rfind(key + ",", 0) == 0 && line.find(",sim,venda") != std::string::npos;
    EXPECT_TRUE(sale_marked) << index.out;

    for (const auto &[from, to] : {std::pair{"2026-13-01", "2026-12-31"}, std::pair{"2026-02-01", "2026-01-31"}}) {
        ProgramRun refused = rig.run_hub(
            {"exportar", "--config", "hub.json", "--de", from, "--ate", to, "--saida", "q.zip"});
        EXPECT_EQ(refused.status, 2) << from << " " << to;
        EXPECT_FALSE(fs::exists(rig.dir() / "q.zip"));
    }

    // Signed by the device, and intact after the round trip.
    for (const std::string &reply : {sold.retorno(), cancelled.retorno()}) {
        const fs::path path = archive.path_of(*hub::fiscal_document(reply));
        ProgramRun check = run_program({"xmlsec1", "--verify", "--id-attr:Id", "infCFe", "--insecure", path.string()},
                                       rig.dir(), {}, "xmlsec1");
        EXPECT_EQ(check.status, 0) << path << check.err;
    }

    // A document gone from the archive is named.
    const fs::path lost = archive.path_of(*hub::fiscal_document(sold.retorno()));
    fs::remove(lost);
    ProgramRun incomplete = rig.run_hub({"verificar", "--config", "hub.json"});
    EXPECT_EQ(incomplete.status, 1);
    EXPECT_NE(incomplete.out.find("ausente: " + lost.string()), std::string::npos) << incomplete.out;
}

}  // namespace
}  // namespace ziduve::test
