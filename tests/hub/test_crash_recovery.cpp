// A hub killed with SIGKILL in the middle of a sale: no checkout gets an
// answer the journal lacks, and at the next start, before anything is
// served, the hub asks the device what became of the sale, journals and
// archives it, and answers a repeat with the key under the session that
// issued it. A document the archive could not take stays pending in the
// journal, is shown, and is written once it can be.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "archive.h"
#include "hub_rig.h"

namespace ziduve::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char *HOLD_HOOK = "ZIDUVE_HUB_TESTE_PARAR_ANTES_DO_COMMIT";

std::vector<emu::Request> sales_at(const emu::Emulator &sat) {
    std::vector<emu::Request> out;
    for (const emu::Request &r : sat.requests())
        if (r.command == "EnviarDadosVenda") out.push_back(r);
    return out;
}

bool wait_for_file(const fs::path &path, std::chrono::seconds most) {
    const auto deadline = std::chrono::steady_clock::now() + most;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

bool has_line(const std::string &text, const std::string &line) {
    return text.find("\n" + line + "\n") != std::string::npos;
}

struct KillCase {
    const char *name;
    int busy;  // busy answers before the sale is issued
    // Then: the reply comes, and the kill comes while its commit is held;
    // or the device issues the sale and its reply is lost; or it takes the
    // sale and neither acts nor answers. The kill comes while the library
    // waits for the reply.
    enum class Then { held_commit, reply_lost, silent } then;
    std::size_t sales_seen;  // sale requests at the device before the kill
};

TEST(HubCrashRecovery, ASaleCutOffByAKillIsSettledAtTheNextStartUnderTheSessionThatDidIt) {
    const KillCase cases[] = {
        // The reply came, the commit had not: the checkout has no answer.
        {"reply before its commit", 0, KillCase::Then::held_commit, 1},
        // The first attempt was refused as busy, the resend issued the sale.
        {"busy, then issued by the resend", 1, KillCase::Then::held_commit, 2},
        {"busy, then the resend's reply lost", 1, KillCase::Then::reply_lost, 2},
        {"the device never did it", 0, KillCase::Then::silent, 1},
    };
    for (const KillCase &c : cases) {
        SCOPED_TRACE(c.name);
        HubRig rig;
        const fs::path held = rig.dir() / "commit-retido";
        HubSetup setup{.tls = false, .compat_clients = {{"127.0.0.1", 1}}};
        const bool hold = c.then == KillCase::Then::held_commit, silent = c.then == KillCase::Then::silent;
        if (hold) setup.env = {std::string(HOLD_HOOK) + "=" + held.string()};
        rig.start(setup);
        if (c.busy)
            rig.sat().add_fault({.command = "EnviarDadosVenda", .kind = emu::CommandFault::Kind::busy, .busy = c.busy});
        if (!hold)
            rig.sat().add_fault(
                {.command = "EnviarDadosVenda",
                 .kind = silent ? emu::CommandFault::Kind::silent : emu::CommandFault::Kind::reply_lost});

        const httplib::Params sale{{"dados_venda", sale_document()}, {"chave_idempotencia", "venda-morta-1"}};
        std::future<HubReply> first = std::async(std::launch::async,
                                                 [&] { return rig.call_as(1, "enviardadosvenda", sale); });
        if (!hold) {
            ASSERT_TRUE(rig.sat().wait_for_request(c.sales_seen, 10s)) << rig.log();
        } else {
            // The writer holds the commit of the device's reply: that is the moment.
            ASSERT_TRUE(wait_for_file(held, 20s)) << rig.log();
        }
        ASSERT_EQ(sales_at(rig.sat()).size(), c.sales_seen);
        rig.kill_hard();
        const HubReply cut = first.get();
        EXPECT_EQ(cut.status, 0) << "an answer the journal lacks: " << cut.body;

        const std::vector<emu::Request> sales = sales_at(rig.sat());
        const emu::Request &last = sales.back();
        if (hold) {
            EXPECT_TRUE(last.reply.has_value()) << "the device answered";
        }

        // The next start settles it before serving.
        rig.start({.tls = false, .compat_clients = {{"127.0.0.1", 1}}});
        const HubReply again = rig.call_as(1, "enviardadosvenda", sale);
        ASSERT_EQ(again.status, 200) << again.body << rig.log();
        EXPECT_EQ(again.body.value("repetida", false), true);
        EXPECT_EQ(again.session(), *last.session) << "the session the device acted on";
        EXPECT_TRUE(rig.sat().requests().empty() || sales_at(rig.sat()).empty()) << "not sold again";
        const HubReply told = rig.call_as(1, "ultimaresposta");
        EXPECT_EQ(told.body.value("estado", ""), "respondida") << told.body;
        EXPECT_EQ(told.session(), *last.session);
        if (silent) {
            EXPECT_EQ(code_of(again.retorno()), "") << again.retorno();
            EXPECT_NE(again.retorno().find("não o executou"), std::string::npos) << again.retorno();
            EXPECT_FALSE(again.body.contains("recuperada"));
        } else {
            EXPECT_EQ(code_of(again.retorno()), "06000") << again.retorno();
            EXPECT_EQ(std::stoi(field_of(again.retorno(), 0)), *last.session) << "the device's own reply";
            EXPECT_EQ(again.body.value("recuperada", false), true);
            EXPECT_EQ(told.body.value("recuperada", false), true);
        }
        if (c.busy) {
            // Every session of the call, the one that issued the sale last.
            const std::vector<int> all{*sales.front().session, *last.session};
            EXPECT_EQ(again.body.value("sessoes", std::vector<int>()), all) << again.body;
            EXPECT_EQ(told.body.value("sessoes", std::vector<int>()), all) << told.body;
            // Both are this checkout's sessions; the issuing one answers with the sale.
            for (const int session : all) {
                const HubReply asked = rig.call_as(1, "consultarnumerosessao",
                                                   {{"numero_sessao", std::to_string(session)}});
                EXPECT_EQ(asked.status, 200) << session << asked.body;
                if (session == all.back()) {
                    EXPECT_EQ(code_of(asked.retorno()), "06000") << asked.retorno();
                }
            }
        }
        ASSERT_EQ(rig.stop(), 0);

        if (!silent) {
            const hub::Archive archive(rig.dir() / "arquivo-cfe");
            const std::optional<hub::FiscalDocument> document = hub::fiscal_document(again.retorno());
            ASSERT_TRUE(document);
            EXPECT_EQ(read_file(archive.path_of(*document).string()), document->xml);
        }
        const ProgramRun verified = rig.run_hub({"verificar", "--config", "hub.json"});
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    }
}

TEST(HubCrashRecovery, AnUnsettledSaleIsNamedByVerificar) {
    HubRig rig;
    const HubSetup setup{.tls = false, .compat_clients = {{"127.0.0.1", 1}}};
    rig.start(setup);
    rig.sat().add_fault({.command = "EnviarDadosVenda", .kind = emu::CommandFault::Kind::silent});
    std::future<HubReply> first = std::async(std::launch::async, [&] {
        return rig.call_as(1, "enviardadosvenda", {{"dados_venda", sale_document()}});
    });
    ASSERT_TRUE(rig.sat().wait_for_request(1, 10s));
    rig.kill_hard();
    EXPECT_EQ(first.get().status, 0);
    const ProgramRun verified = rig.run_hub({"verificar", "--config", "hub.json"});
    EXPECT_EQ(verified.status, 1) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("nao_resolvida: enviardadosvenda interrompida (caixa 1, sessões "), std::string::npos)
        << verified.out;
    EXPECT_NE(verified.out.find("1 chamada(s) fiscal(is) não resolvida(s)"), std::string::npos) << verified.out;
}

TEST(HubArchiveWrites, ADocumentTheArchiveRefusedStaysPendingIsShownAndIsWrittenOnceItCan) {
    HubRig rig;
    // A file where the archive's folder should be: every write of it fails.
    const fs::path root = rig.dir() / "arquivo-cfe";
    write_file(root.string(), "não é uma pasta");
    const HubSetup setup{.tls = false, .compat_clients = {{"127.0.0.1", 1}}};
    rig.start(setup);
    const HubReply sold = rig.call_as(1, "enviardadosvenda", {{"dados_venda", sale_document()}});
    ASSERT_EQ(code_of(sold.retorno()), "06000") << sold.body << "the sale is answered all the same";

    const std::string failing = wait_for_metrics(rig, [](const std::string &t) {
        return has_line(t, "ziduve_hub_archive_pending 1.0") && !has_line(t, "ziduve_hub_archive_failures_total 0.0");
    });
    EXPECT_NE(failing.find("# TYPE ziduve_hub_archive_failures_total counter"), std::string::npos) << failing;
    httplib::Result page = rig.compat_client()->Get("/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("1 documento(s) fiscal(is) ainda não gravado(s) no arquivo de CF-e"), std::string::npos)
        << page->body;
    ASSERT_EQ(rig.stop(), 0);

    const hub::Archive archive(root);
    const fs::path path = archive.path_of(*hub::fiscal_document(sold.retorno()));
    ProgramRun verified = rig.run_hub({"verificar", "--config", "hub.json"});
    EXPECT_EQ(verified.status, 1) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("pendente: " + path.string()), std::string::npos) << verified.out;

    // Space is back: the next start writes it.
    fs::remove(root);
    rig.start(setup);
    const std::string written = wait_for_metrics(
        rig, [](const std::string &t) { return has_line(t, "ziduve_hub_archive_pending 0.0"); });
    EXPECT_TRUE(has_line(written, "ziduve_hub_archive_failures_total 0.0")) << written;
    page = rig.compat_client()->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body.find("ainda não gravado"), std::string::npos);
    ASSERT_EQ(rig.stop(), 0);
    EXPECT_EQ(read_file(path.string()), hub::fiscal_document(sold.retorno())->xml);
    verified = rig.run_hub({"verificar", "--config", "hub.json"});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

}  // namespace
}  // namespace ziduve::test
