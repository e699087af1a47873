// `ziduve arquivo` as a user runs it: importar, verificar, manifesto and
// the report page in headless Chromium.
#include <gtest/gtest.h>

#include "cfe_fixtures.h"
#include "headless_browser.h"
#include "process.h"
#include "scratch_dir.h"

namespace ziduve::test {
namespace {

namespace fs = std::filesystem;

// Runs the built program with `dir` as its working directory, so relative names in the arguments,
// such as arq or j.zip, are found there by the test afterwards.
ProgramRun ziduve(const std::vector<std::string> &args, const fs::path &dir, const std::string &capture = "ziduve") {
    std::vector<std::string> line = {ZIDUVE_CLI_PATH};
    line.insert(line.end(), args.begin(), args.end());
    return run_program(line, dir, {}, capture);
}

// One archive goes through the whole sequence: import, manifest, a passing check, export, then
// damage and a failing check. The order matters, since the manifest and the export need the
// archive still intact.
TEST(ArchiveCommand, ImportThenVerifyNamesTheGapTheChangedByteAndTheEditedFile) {
    ScratchDir dir;
    const Issuer issuer;
    std::vector<IssuedDocument> d;
    for (int n = 1; n <= 6; ++n) d.push_back(issuer.sale(n));
    // d[6] cancels nCFe 1 and takes number 7, so the series runs from 1 to 7 without a gap.
    d.push_back(issuer.cancellation(d[0], 7));
    fs::create_directories(dir.path() / "pdv");
    for (const IssuedDocument &doc : d) write_file(dir.file("pdv/CFe" + doc.key + ".xml"), doc.xml);
    write_file(dir.file("pdv/config.ini"), "x=1\n");

    const ProgramRun imported = ziduve({"arquivo", "importar", "pdv", "--arquivo", "arq"}, dir.path());
    // A file that is not a CF-e is listed in the output but does not make the import fail.
    ASSERT_EQ(imported.status, 0) << imported.out << imported.err;
    EXPECT_NE(imported.out.find("7 importado(s), 0 já no arquivo, 0 conflito(s)"), std::string::npos) << imported.out;
    EXPECT_NE(imported.out.find("não é CF-e: pdv/config.ini"), std::string::npos) << imported.out;

    const ProgramRun manifest = ziduve({"arquivo", "manifesto", "--arquivo", "arq"}, dir.path());
    ASSERT_EQ(manifest.status, 0) << manifest.err;
    EXPECT_EQ(run_program({"sh", "-c", "cd arq && sha256sum -c SHA256SUMS"}, dir.path(), {}, "sha256sum").status, 0);
    const ProgramRun good = ziduve({"arquivo", "verificar", "--arquivo", "arq"}, dir.path());
    EXPECT_EQ(good.status, 0) << good.out << good.err;
    EXPECT_NE(good.out.find("OK: arquivo completo e íntegro, 7 documento(s)"), std::string::npos) << good.out;
    // No trust anchors were given, and the output has to say that the certificate chain was left
    // out of this OK.
    EXPECT_NE(good.out.find("só a integridade foi verificada"), std::string::npos) << good.out;
    EXPECT_NE(good.out.find("SAT 900004019: nCFe 000001 a 000007"), std::string::npos) << good.out;
    // No device, no library: the loader's trace never names the SAT library.
    const ProgramRun traced = run_program({ZIDUVE_CLI_PATH, "arquivo", "verificar", "--arquivo", "arq"}, dir.path(),
                                          {"LD_DEBUG=libs"}, "traced");
    EXPECT_EQ(traced.status, 0);
    // LD_DEBUG makes the dynamic loader write what it loads to stderr. Without this check an empty
    // trace would make the next expectation pass while proving nothing.
    EXPECT_NE(traced.err.find("calling init"), std::string::npos) << "the trace is on";
    EXPECT_EQ(traced.err.find("libziduve"), std::string::npos) << traced.err.substr(0, 2000);

    // exportar as the hub's: the count, a private zip with the index first.
    const ProgramRun exported = ziduve(
        {"arquivo", "exportar", "--arquivo", "arq", "--de", "2026-01-01", "--ate", "2026-01-31", "--saida", "j.zip"},
        dir.path(), "exportar");
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_NE(exported.out.find("7 documento(s) de 2026-01-01 a 2026-01-31 em j.zip"), std::string::npos);
    // Masked with perms::all and compared for equality, so a permission for group or others would
    // fail it.
    EXPECT_EQ(fs::status(dir.path() / "j.zip").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const ProgramRun listed = run_program({"unzip", "-Z1", "j.zip"}, dir.path(), {}, "unzip");
    // unzip -Z1 prints bare names in the order of the zip; the index's ten characters and the line
    // end make 11.
    EXPECT_EQ(listed.out.substr(0, 11), "indice.csv\n") << listed.out;

    // Takes away nCFe 3, which is both a gap in the series and a missing entry of the manifest.
    fs::remove(dir.path() / "arq" / d[2].relative());
    std::string changed = d[4].xml;
    // The tag is six characters long, so +6 is the first digit of the total. Flipping its lowest
    // bit gives a neighbouring digit, '7' becoming '6', and the XML stays well formed.
    changed[changed.find("<vCFe>") + 6] ^= 1;  // one byte of the total
    write_file((dir.path() / "arq" / d[4].relative()).string(), changed);
    const ProgramRun bad = ziduve({"arquivo", "verificar", "--arquivo", "arq"}, dir.path(), "bad");
    // Status 1 means that the check ran and found problems; 2, further down, means that it could
    // not run.
    EXPECT_EQ(bad.status, 1) << bad.out << bad.err;
    EXPECT_NE(bad.out.find("SAT 900004019: falta o nCFe 000003"), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find("chave " + d[4].key + ", nCFe 000005: assinatura inválida"), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find(d[4].relative() + ": o conteúdo mudou desde o manifesto"), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find(d[2].relative() + ": consta do manifesto"), std::string::npos) << bad.out;
    // Two damaged files give four problems: the gap at 3 and its missing path, the bad signature
    // of 5 and its changed hash. Six of the seven documents remain.
    EXPECT_NE(bad.out.find("ERRO: 4 problema(s), 6 documento(s)"), std::string::npos) << bad.out;

    const ProgramRun json = ziduve({"arquivo", "verificar", "--arquivo", "arq", "--json"}, dir.path(), "json");
    // The format of the output does not alter the exit status.
    EXPECT_EQ(json.status, 1);
    EXPECT_NE(json.out.find("\"completo_e_integro\": false"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"tipo\": \"lacuna\""), std::string::npos) << json.out;
    // The series still ends at 7, as the removed number lies inside it.
    EXPECT_NE(json.out.find("\"ultimo_nCFe\": 7"), std::string::npos) << json.out;

    const ProgramRun missing = ziduve({"arquivo", "verificar", "--arquivo", "nao-existe"}, dir.path(), "missing");
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("nao-existe não é uma pasta"), std::string::npos) << missing.err;
}

// First checks the page as text, then as Chromium shows it. The archive spans three months with
// different totals, so that a month's amount cannot be mistaken for another's.
TEST(ArchiveCommand, TheReportPageRendersInHeadlessChromium) {
    ScratchDir dir;
    const Issuer issuer;
    const fs::path root = dir.path() / "arq";
    std::vector<IssuedDocument> sales;
    for (int n = 1; n <= 4; ++n) sales.push_back(issuer.sale(n, "20260110"));
    for (int n = 5; n <= 9; ++n) sales.push_back(issuer.sale(n, "20260212"));
    // Number 10 is skipped, which is the gap the page has to show.
    sales.push_back(issuer.sale(11, "20260305"));
    for (const IssuedDocument &s : sales) file_into(root, s);
    file_into(root, issuer.cancellation(sales[0], 12, "20260305"));  // nCFe 10 is missing

    const ProgramRun made = ziduve({"arquivo", "relatorio", "--arquivo", "arq", "--saida", "rel.html"}, dir.path());
    // The gap gives status 1, yet the page is written all the same and is read next.
    ASSERT_EQ(made.status, 1) << made.out << made.err;  // the gap
    const std::string page = read_file(dir.file("rel.html"));
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("http://"), page.find("http://www.w3.org/2000/svg"));  // nothing from outside

    // The page as headless Chromium renders it: its DOM and a screenshot.
    if (const std::string why = chromium_unavailable(dir.path()); !why.empty()) GTEST_SKIP() << why;
    // A skip returns from the test above this line, so the checks on the page's text have already
    // counted on a machine without Chromium.
    std::vector<std::string> load = headless_chromium(dir.path(), "1000,1400", "--dump-dom");
    load.push_back("file://" + dir.file("rel.html"));
    const ProgramRun dom = run_program(load, dir.path(), {}, "chromium-dom");
    ASSERT_EQ(dom.status, 0) << dom.err;
    // At 75.00 a sale, four in January make 300,00, five in February 375,00 and one in March
    // 75,00.
    for (const char *shown : {"jan/2026", "fev/2026", "mar/2026", "R$ 300,00", "R$ 375,00", "R$ 75,00",
                              "falta o nCFe 000010", "integridade", DEVICE_SERIAL})
        EXPECT_NE(dom.out.find(shown), std::string::npos) << shown;
    std::size_t bars = 0;
    // ++at steps past the start of the last match; otherwise find would return the same position
    // for ever. Three bars are expected, one for each month.
    for (std::size_t at = 0; (at = dom.out.find("class=\"barra\"", at)) != std::string::npos; ++at) ++bars;
    EXPECT_EQ(bars, 3u);
    EXPECT_NE(dom.out.find("data-mes=\"2026-03\""), std::string::npos);

    std::vector<std::string> shot = headless_chromium(dir.path(), "1000,1400", "--screenshot=" + dir.file("rel.png"));
    shot.push_back("file://" + dir.file("rel.html"));
    const ProgramRun picture = run_program(shot, dir.path(), {}, "chromium-shot");
    ASSERT_EQ(picture.status, 0) << picture.err;
    EXPECT_GT(fs::file_size(dir.file("rel.png")), 10000u);
    // When the variable holds a path, the picture is copied there over an earlier one. Unset,
    // getenv returns null and nothing is copied.
    if (const char *keep = std::getenv("ZIDUVE_KEEP_SCREENSHOT"))
        fs::copy_file(dir.file("rel.png"), keep, fs::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace ziduve::test
