// A shop's close-out, end to end: sales saved by the tool into the point of
// sale's folder, others and a cancellation through the hub, the last ones
// made while the device had no network; `ziduve encerramento` says ERRO
// while they wait and OK once the device, started again with its link, has
// transmitted them; the archive imported, checked, and every kind of damage
// told by what names it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <thread>

#include "hub_rig.h"
#include "util.h"  // the emulator's local time in a format

namespace ziduve::test {
namespace {

namespace fs = std::filesystem;

// Runs the `ziduve` tool as a child process against an emulated device, over a link or through a
// hub, and judges it by exit status, printed lines and the files left on disk. One scratch folder
// joins the steps: the emulator's state file there carries numbering and waiting documents from
// one emulator to the next, and vezivevi.ini tells the tool which device to open. The first test
// is a chain whose stages need what the earlier ones left behind. The other two set up a device
// situation of their own. The activation code reaches the tool by this environment variable.
const std::vector<std::string> CODE_ENV{std::string("ZIDUVE_CODIGO_ATIVACAO=") + HUB_CODE};

// The shop's folder: the device's state and link, the point of sale's
// documents, the hub's journal and archive, the close-out's archive.
class Closeout : public ::testing::Test {
protected:
    // The direct device and the hub's device both open this file, one after the other, so numbers
    // run on across them: 1 and 2 direct, 3 to 5 through the hub, 6 and 7 offline.
    fs::path state() const { return dir_.path() / "estado"; }
    fs::path pos_folder() const { return dir_.path() / "pdv"; }
    fs::path hub_folder() const { return dir_.path() / "hub"; }
    // manifest_holds() enters this folder by its bare name, so the two must change together.
    fs::path archive() const { return dir_.path() / "arquivo"; }

    // The device on the shop's link, vezivevi.ini in the shop's folder.
    std::unique_ptr<emu::Emulator> device(bool offline) const {
        // The caller owns the emulator and must keep it alive while the tool runs. When it is
        // destroyed only the state file carries on, and the next device() resumes from that.
        auto sat = std::make_unique<emu::Emulator>(
            emu::Options{.link = (dir_.path() / "sat").string(),
                         .device = {.state_file = state().string(), .activation_code = HUB_CODE, .offline = offline}});
        sat->write_ini(dir_.path());
        return sat;
    }

    // An empty `where` means the shop's folder, where write_ini() put vezivevi.ini; run elsewhere,
    // the tool would not find that file in its current directory.
    ProgramRun tool(const std::vector<std::string> &arguments, const fs::path &where = {}) const {
        std::vector<std::string> argv{ZIDUVE_CLI_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run_program(argv, where.empty() ? dir_.path() : where, CODE_ENV, "ziduve");
    }

    // A sale saved by the point of sale with --salvar; its key (CFe...).
    std::string local_sale() const {
        // The pieces join into one argument, an @ followed by a path, which has the tool take the
        // document from that file.
        const ProgramRun r = tool({"EnviarDadosVenda", "--dadosVenda", "@" ZIDUVE_EXAMPLES_DIR "/cfe-venda.xml",
                                   "--salvar", pos_folder().string()});
        // EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
        // function that returns a string.
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::vector<std::string> f = split_fields(r.out);
        // The key is the ninth field of the reply, so at least nine must be there; a shorter reply
        // gives an empty key.
        return f.size() > 8 ? f[8] : std::string();
    }

    // The file of the document whose key (44 digits) is given, in the archive.
    fs::path archived(const std::string &key, bool cancellation = false) const {
        // Takes the bare 44 digits, so callers drop the CFe prefix first. Digits 3 and 4 are the
        // year and 5 and 6 the month: a key that begins 352701 lies in 2027/01.
        return archive() / ("20" + key.substr(2, 2)) / key.substr(4, 2) /
               ((cancellation ? "CFeCanc" : "CFe") + key + ".xml");
    }

    // sha256sum -c run in the archive (its output kept outside it).
    bool manifest_holds() const {
        // The manifest's paths are relative to the archive, hence the cd. sha256sum exits with a
        // status other than zero when a listed file is absent or its hash differs, and --quiet
        // leaves out the lines of files that match.
        return run_program({"sh", "-c", "cd arquivo && sha256sum --quiet -c SHA256SUMS"}, dir_.path(), {}, "sha")
                   .status == 0;
    }

    ScratchDir dir_{ScratchDir::Enter::no};
};

// Puts the key of a sale just made, CFe prefix included, in place of the one in the example, which
// must hold a chCanc attribute.
std::string cancellation_for(const std::string &key) {
    std::string xml = read_file(ZIDUVE_EXAMPLES_DIR "/cfe-cancelamento.xml");
    // 8 is the length of chCanc=" so the position falls on the first character of the value.
    const std::size_t at = xml.find("chCanc=\"") + 8;
    // The old value ends at the next quote, so the new key need not have the same length.
    xml.replace(at, xml.find('"', at) - at, key);
    return xml;
}

// The line of the text output that begins with this level and check.
std::string line_of(const std::string &out, const std::string &head) {
    for (std::size_t at = 0; at < out.size();) {
        // The last line may lack its line end: find then gives npos and the minimum falls back to
        // the end of the text.
        const std::size_t end = std::min(out.find('\n', at), out.size());
        // Only the start of a line counts, and a rest shorter than the head cannot match.
        if (out.compare(at, head.size(), head) == 0) return out.substr(at, end - at);
        at = end + 1;
    }
    // Empty stands for no such line, which is why callers compare with "".
    return {};
}

// Changes the first occurrence only. A missing text is recorded as a failure, since an unchanged
// copy would make the damage test damage nothing.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST_F(Closeout, AShopsCloseOutFromItsSalesToAProvenArchive) {
    // The folder must be there before the hub is started with a journal file in it.
    fs::create_directories(hub_folder());
    std::vector<std::string> keys;  // CFe + 44 digits, by nCFe
    {
        // The block ends this emulator before the hub's device opens the same state file.
        auto sat = device(false);
        keys.push_back(local_sale());
        keys.push_back(local_sale());
    }
    {
        // This device continues the numbering of the previous one, so its first sale is nCFe 3.
        HubRig rig(emu::Options{.device = {.state_file = state().string()}});
        // The journal goes to the shop's folder and not to the rig's, so the import can still read
        // what lies beside it once the rig is gone.
        rig.start({.tls = true, .token_checkouts = {1}, .journal_file = (hub_folder() / "diario.db").string()});
        write_file(rig.dir() / "token-1", rig.token(1) + "\n");
        write_file(rig.dir() / "venda.xml", sale_document());
        const std::vector<std::string> hub{"--hub",   rig.tls_url(), "--hub-ca", rig.certificate(),
                                           "--token", "@token-1",    "--caixa",  "1"};
        auto through_hub = [&](std::vector<std::string> command) {
            // The hub's options go before the command's name, with the command's own options after
            // it.
            command.insert(command.begin(), hub.begin(), hub.end());
            return rig.run_cli(command);
        };
        for (int i = 0; i < 2; ++i) {
            const ProgramRun sale = through_hub({"EnviarDadosVenda", "--dadosVenda", "@venda.xml"});
            ASSERT_EQ(sale.status, 0) << sale.out << sale.err;
            keys.push_back(split_fields(sale.out).at(8));
        }
        // keys.back() is the sale just made, nCFe 4. The document and --chave must name the same
        // one, and both are read before the cancellation's own key joins the list.
        write_file(rig.dir() / "cancelamento.xml", cancellation_for(keys.back()));
        const ProgramRun cancel = through_hub(
            {"CancelarUltimaVenda", "--chave", keys.back(), "--dadosCancelamento", "@cancelamento.xml"});
        ASSERT_EQ(cancel.status, 0) << cancel.out << cancel.err;
        // A cancellation has a key and a number of its own, here nCFe 5, so it counts in the
        // series.
        keys.push_back(split_fields(cancel.out).at(8));

        // Through the hub: the device's state and log; the folder holds none of its documents.
        const fs::path elsewhere = dir_.path() / "pelo-hub";
        // A folder of its own, so that this run leaves the real archive alone. Nothing waits, yet
        // the status is 1: the device has issued five documents and this archive holds none.
        const ProgramRun closing = through_hub({"encerramento", "--arquivo", elsewhere.string()});
        EXPECT_EQ(closing.status, 1) << closing.out << closing.err;
        EXPECT_NE(line_of(closing.out, "OK    transmissão: nenhum CF-e aguarda"), "") << closing.out;
        EXPECT_NE(line_of(closing.out, "ERRO  série: o arquivo não tem nenhum CF-e do SAT"), "") << closing.out;
        const std::string log_line = line_of(closing.out, "OK    log: log do SAT salvo em " + elsewhere.string());
        ASSERT_NE(log_line, "") << closing.out;
        // The path starts at the folder's name and stops before the " (" that follows it; the
        // second argument is the distance between those two positions.
        const std::string log_path = log_line.substr(log_line.find(elsewhere.string()),
                                                     log_line.find(" (") - log_line.find(elsewhere.string()));
        EXPECT_NE(read_file(log_path).find("CF-e de cancelamento emitido: " + keys.back()), std::string::npos)
            << "the log decoded";
        // Stopped by hand, before the destructor, so that the hub's exit status can be checked.
        EXPECT_EQ(rig.stop(), 0);
    }

    // The last sales, with the network down: they wait.
    {
        auto sat = device(true);
        // A sale succeeds without the network, as local_sale() expects status 0; only its
        // transmission is put off.
        keys.push_back(local_sale());
        keys.push_back(local_sale());
        const ProgramRun closing = tool({"encerramento", "--arquivo", archive().string(), "--json"});
        EXPECT_EQ(closing.status, 1) << closing.out << closing.err;
        // With exceptions off, bad JSON gives a discarded value, and the next line fails with the
        // output shown.
        const nlohmann::json report = nlohmann::json::parse(closing.out, nullptr, false);
        ASSERT_TRUE(report.is_object()) << closing.out;
        EXPECT_EQ(report["pendentes"], 2);
        EXPECT_EQ(report["pronto"], false);
        // Without this flag the loop would pass when no check bears that name.
        bool told = false;
        for (const auto &check : report["verificacoes"])
            if (check["verificacao"] == "transmissão") {
                told = true;
                EXPECT_EQ(check["estado"], "ERRO");
                EXPECT_NE(check["mensagem"].get<std::string>().find("2 CF-e aguardam transmissão à SEFAZ (nCFe 6 a 7)"),
                          std::string::npos)
                    << check;
                EXPECT_NE(check["o_que_fazer"].get<std::string>().find("TesteFimAFim"), std::string::npos);
            }
        EXPECT_TRUE(told) << closing.out;
    }
    // Two direct, three through the hub and two offline. keys[2] and keys[3] are used below.
    ASSERT_EQ(keys.size(), 7u);

    // Back online: the device transmits them on its own.
    auto sat = device(false);
    // The device transmits in its own time, so the test polls every 20 ms; the steady clock keeps
    // a change of the system time from moving the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!sat->device_state().pending_first.empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop also ends at the deadline, so the list is checked once more.
    ASSERT_EQ(sat->device_state().pending_first, "") << "not transmitted within 10 s";

    // Neither source is whole: the point of sale holds 1, 2, 6 and 7, the hub 3 to 5. Only
    // together do they close the series.
    const ProgramRun imported = tool({"arquivo", "importar", pos_folder().string(),
                                      (hub_folder() / "arquivo-cfe").string(), "--arquivo", archive().string()});
    ASSERT_EQ(imported.status, 0) << imported.out << imported.err;
    const ProgramRun closing = tool({"encerramento", "--arquivo", archive().string()});
    EXPECT_EQ(closing.status, 0) << closing.out << closing.err;
    EXPECT_NE(line_of(closing.out, "OK    transmissão: nenhum CF-e aguarda"), "") << closing.out;
    EXPECT_NE(line_of(closing.out, "OK    série: o arquivo tem os CF-e 1 a 7 do SAT"), "") << closing.out;
    EXPECT_NE(line_of(closing.out, "OK    manifesto: "), "") << closing.out;
    // The bare level matches the first error line of any check, so an empty result means there is
    // none.
    EXPECT_EQ(line_of(closing.out, "ERRO"), "") << closing.out;
    EXPECT_NE(closing.out.find("desativação"), std::string::npos);
    const ProgramRun checked = tool({"arquivo", "verificar", "--arquivo", archive().string()});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    // sha256sum judges the manifest without the tool's own code.
    EXPECT_TRUE(manifest_holds());

    // Damage, each kind told by what names it.
    const fs::path log_file = fs::directory_iterator(archive() / "logs")->path();
    const std::string log_text = read_file(log_file.string());
    // Each damage is undone before the next, so that one check's complaint cannot come from the
    // one before.
    write_file(log_file.string(), log_text + "editado\n");
    ProgramRun r = tool({"arquivo", "verificar", "--arquivo", archive().string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("logs/" + log_file.filename().string() + ": o conteúdo mudou desde o manifesto"),
              std::string::npos)
        << r.out;
    write_file(log_file.string(), log_text);

    // keys[2] is the first sale through the hub, nCFe 3; substr(3) drops the CFe prefix.
    const fs::path sale_3 = archived(keys[2].substr(3));
    const std::string original = read_file(sale_3.string());
    // One letter more in a product's name leaves the XML well formed but changes what was signed.
    write_file(sale_3.string(), replaced(original, "<xProd>", "<xProd>X"));
    r = tool({"arquivo", "verificar", "--arquivo", archive().string()});
    EXPECT_EQ(r.status, 1);
    bool bad_signature = false;
    for (std::size_t at = 0; at < r.out.size();) {
        const std::size_t end = std::min(r.out.find('\n', at), r.out.size());
        const std::string line = r.out.substr(at, end - at);
        // Key and complaint must stand on the same line, because apart they could belong to two
        // different findings. line_of() does not serve here: it matches the start of a line only.
        bad_signature = bad_signature || (line.find(keys[2].substr(3)) != std::string::npos &&
                                          line.find("assinatura inválida") != std::string::npos);
        at = end + 1;
    }
    EXPECT_TRUE(bad_signature) << r.out;
    write_file(sale_3.string(), original);

    const fs::path sale_4 = archived(keys[3].substr(3));
    const std::string fourth = read_file(sale_4.string());
    // The content was read just before, since the file has to come back further down.
    fs::remove(sale_4);
    r = tool({"arquivo", "verificar", "--arquivo", archive().string()});
    EXPECT_EQ(r.status, 1);
    // With the file gone the gap is told by its number, padded to six digits.
    EXPECT_NE(r.out.find("falta o nCFe 000004 na série"), std::string::npos) << r.out;
    const ProgramRun gap = tool({"encerramento", "--arquivo", archive().string()});
    EXPECT_EQ(gap.status, 1) << gap.out;
    // With a gap in the series the close-out only warns here that it wrote no manifest, and the
    // error status comes from elsewhere in the report.
    EXPECT_NE(line_of(gap.out, "AVISO manifesto: manifesto não escrito"), "") << gap.out;
    write_file(sale_4.string(), fourth);

    // Whole again: a fresh manifest, which sha256sum accepts.
    EXPECT_EQ(tool({"arquivo", "manifesto", "--arquivo", archive().string()}).status, 0);
    EXPECT_TRUE(manifest_holds());
}

// What the device's list and dates say, as the transmission line tells it.
TEST_F(Closeout, TheTransmissionLineReadsTheListAndTheDates) {
    // 31 digits, the six of the number and seven more make the 44 of a key, so the number is all
    // that differs between these keys.
    const auto key = [](const char *number) {
        return std::string("3527011122233300018159900004019") + number + "1234561";
    };
    // Read once, so that the dates of all the cases count from the same instant.
    const std::time_t now = std::time(nullptr);
    const std::string six_days_ago = emu::local_format(now - 6 * 86400, "%Y%m%d%H%M%S");
    const std::string an_hour_ago = emu::local_format(now - 3600, "%Y%m%d%H%M%S");
    // The counts include both ends: 4 to 8 is 5. After 999999 the number goes back to 1, so 999998
    // to 1 is 3. One final key carries the CFe prefix to show that both forms are read. An
    // unreadable list is an error and not an empty list, and a sale dated after the last contact
    // is a warning.
    const struct {
        std::vector<std::pair<std::string, std::string>> status;
        const char *line;  // the start of the transmission line
        std::vector<std::string> also;
    } cases[] = {
        {{{"LISTA_INICIAL", key("000004")}, {"LISTA_FINAL", "CFe" + key("000008")}, {"DH_ULTIMA", six_days_ago}},
         "ERRO  transmissão: 5 CF-e aguardam transmissão à SEFAZ (nCFe 4 a 8)",
         {"há 6 dias", "sem contato por 10 dias o SAT se bloqueia"}},
        {{{"LISTA_INICIAL", key("999998")}, {"LISTA_FINAL", key("000001")}},
         "ERRO  transmissão: 3 CF-e aguardam transmissão à SEFAZ (nCFe 999998 a 1)",
         {}},
        {{{"LISTA_INICIAL", "lixo"}}, "ERRO  transmissão: a lista de CF-e a transmitir não pôde ser lida", {}},
        {{{"DH_ULTIMA", an_hour_ago}, {"DH_CFe", emu::local_format(now - 60, "%Y%m%d%H%M%S")}},
         "AVISO transmissão: nenhum CF-e na lista a transmitir, mas o último CF-e é de",
         {"depois do último contato"}},
        {{{"DH_ULTIMA", an_hour_ago}}, "OK    transmissão: nenhum CF-e aguarda transmissão", {"há 1 hora"}},
    };
    for (const auto &c : cases) {
        // A fresh emulator for each case, without a state file: it has issued nothing, and the
        // status fields given here set what it reports. It is gone before the next one takes the
        // same link.
        emu::Emulator sat(emu::Options{.link = (dir_.path() / "sat").string(),
                                       .device = {.activation_code = HUB_CODE, .status = c.status}});
        sat.write_ini(dir_.path());
        const ProgramRun r = tool({"encerramento", "--arquivo", archive().string()});
        // A device that issued nothing has its whole series in an empty archive.
        EXPECT_EQ(r.status, c.line[0] == 'E' ? 1 : 0) << r.out;
        const std::string line = line_of(r.out, c.line);
        EXPECT_NE(line, "") << c.line << "\n" << r.out << r.err;
        // Looked for in the line found and not in the whole output, so the details must belong to
        // the transmission check.
        for (const std::string &part : c.also) EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << line;
    }
}

// Nothing to talk to, and options that do not fit: told, and no success.
TEST_F(Closeout, NoDeviceAndOptionsThatDoNotFit) {
    // Written by hand, since no emulator runs in this test, with a port that does not exist.
    write_file(dir_.path() / "vezivevi.ini", "[DEVICE]\nPORT = /dev/zd-nenhum\n");
    const ProgramRun silent = tool({"encerramento", "--arquivo", archive().string(), "--json"});
    EXPECT_EQ(silent.status, 1) << silent.out << silent.err;
    const nlohmann::json report = nlohmann::json::parse(silent.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << silent.out;
    EXPECT_EQ(report["sat_respondeu"], false);
    // Null and not 0: with a silent device the number waiting is unknown, and 0 would read as
    // nothing to transmit.
    EXPECT_TRUE(report["pendentes"].is_null());
    EXPECT_EQ(report["verificacoes"][0]["verificacao"], "SAT");
    EXPECT_EQ(report["verificacoes"][0]["estado"], "ERRO");
    EXPECT_NE(report["verificacoes"][0]["o_que_fazer"].get<std::string>().find("ziduve diagnostico"),
              std::string::npos);

    const ProgramRun with_code = tool({"--hub", "https://127.0.0.1:1", "--caixa", "1", "encerramento", "--arquivo",
                                       archive().string(), "--codigoDeAtivacao", "segredo-1"});
    // Status 2 is for a command line that does not fit; 1 is for a close-out that ran and found
    // something wrong.
    EXPECT_EQ(with_code.status, 2);
    EXPECT_NE(with_code.err.find("--codigoDeAtivacao não vale com --hub"), std::string::npos) << with_code.err;
    // The error names the option but must not repeat the activation code typed after it.
    EXPECT_EQ(with_code.err.find("segredo-1"), std::string::npos);
    const ProgramRun no_folder = tool({"encerramento"});
    EXPECT_EQ(no_folder.status, 2);
    EXPECT_NE(no_folder.err.find("--arquivo"), std::string::npos) << no_folder.err;
}

}  // namespace
}  // namespace ziduve::test
