// The shared CF-e archive code on real signed documents: the checks of
// each document and of each device's series, the manifest as sha256sum
// reads it, import from folders and zips, and the export's zip.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <functional>

#include "cfe_document.h"
#include "cfe_export.h"
#include "cfe_fixtures.h"
#include "cfe_import.h"
#include "cfe_layout.h"
#include "cfe_verify.h"
#include "process.h"
#include "scratch_dir.h"

namespace ziduve::test {
namespace {

namespace fs = std::filesystem;
namespace arq = ziduve::archive;
using arq::ProblemKind;

// One device's signing keys for the whole program: an RSA key takes a while.
const Issuer &issuer() {
    // Built on the first call and shared by later ones, so documents from issuer() carry the same
    // key pair and certificate. Tests that need a second device or a foreign certificate build
    // their own Issuer.
    static const Issuer one(DEVICE_SERIAL);
    return one;
}

// Sales 1..5 in January (2 cancelled by 6) and 7 in February.
std::vector<IssuedDocument> series() {
    // The order fixes the indexes used below: out[0] to out[4] are nCFe 1 to 5, out[5] is the
    // cancellation of nCFe 2 and out[6] the February sale. A document inserted before the end
    // shifts them, and one added at the end still changes the counts asserted below.
    std::vector<IssuedDocument> out;
    for (int n = 1; n <= 5; ++n) out.push_back(issuer().sale(n));
    // out[1] is read only while cancellation() runs, before push_back can move the vector's
    // elements.
    out.push_back(issuer().cancellation(out[1], 6));
    out.push_back(issuer().sale(7, "20260203", "090000"));
    return out;
}

// Signed once and const: a test that wants a damaged document copies the xml and changes the copy.
const std::vector<IssuedDocument> &documents() {
    static const std::vector<IssuedDocument> all = series();
    return all;
}

// The root is a subfolder, so certificates, zips and other files a test puts directly in the
// scratch folder stay outside the archive under check. No manifest is written here; a test that
// compares against one calls write_manifest itself.
fs::path filed_archive(const ScratchDir &dir) {
    const fs::path root = dir.path() / "arquivo";
    for (const IssuedDocument &d : documents()) file_into(root, d);
    return root;
}

// Tests compare the size of this list as well as its text, so a problem reported twice under one
// kind fails them too.
std::vector<std::string> texts_of(const arq::VerifyReport &r, ProblemKind kind) {
    std::vector<std::string> out;
    for (const arq::Problem &p : r.problems)
        if (p.kind == kind) out.push_back(p.text);
    return out;
}

// Joins the problems of all kinds, both to search for a message whatever its kind and to print the
// whole report when an expectation fails.
std::string all_texts(const arq::VerifyReport &r) {
    std::string out;
    for (const arq::Problem &p : r.problems) out += p.text + "\n";
    return out;
}

// The baseline for the damage tests: what is reported there must come from the damage, since the
// same series passes here with no problem at all.
TEST(ArchiveVerify, ASoundArchivePassesAndItsManifestPassesSha256sum) {
    ScratchDir dir;
    const fs::path root = filed_archive(dir);
    // Its nCFe 1 equals a number of the first device. The archive is sound only if numbers are
    // compared within one serial.
    file_into(root, Issuer("900004020").sale(1));  // a second device, its own series
    // Seven documents of the first device plus one of the second give 8; the manifest does not
    // count itself.
    EXPECT_EQ(arq::write_manifest(root), documents().size() + 1);

    // Both thread settings must give the same report, the order of devices and months included,
    // because the checks below index into them.
    for (unsigned threads : {1u, 0u}) {
        arq::VerifyOptions options;
        options.threads = threads;
        const arq::VerifyReport r = arq::verify(root, options);
        EXPECT_TRUE(r.sound()) << all_texts(r);
        EXPECT_EQ(r.documents, documents().size() + 1);
        EXPECT_TRUE(r.manifest_found);
        // No trust anchors are set, so the self-signed certificates do not make the archive
        // unsound.
        EXPECT_FALSE(r.chain_checked);
        ASSERT_EQ(r.devices.size(), 2u);
        EXPECT_EQ(r.devices[0].serial, DEVICE_SERIAL);
        EXPECT_EQ(r.devices[0].lowest, 1);
        EXPECT_EQ(r.devices[0].highest, 7);
        // Numbers 1 to 5 and 7 are sales and 6 is the cancellation. Both kinds share one
        // numbering, which is why 1 to 7 has no gap.
        EXPECT_EQ(r.devices[0].sales, 6u);
        EXPECT_EQ(r.devices[0].cancellations, 1u);
        ASSERT_EQ(r.months.size(), 3u);  // January and February of the first, January of the second
        EXPECT_EQ(r.months[0].month, "2026-01");
        // Amounts are whole cents: five sales of 75.00 make 37500. The cancelled sale still counts
        // in full here and its cancellation is totalled apart, not subtracted.
        EXPECT_EQ(r.months[0].sales_cents, 5 * 7500);
        EXPECT_EQ(r.months[0].cancellations_cents, 7500);
    }
    // Run in the folder; its output captured outside it.
    const ProgramRun check = run_program({"sh", "-c", "cd arquivo && sha256sum -c --strict SHA256SUMS"}, dir.path(), {},
                                         "sha256sum");
    // With --strict a badly formed line fails too, so status 0 covers the format of the manifest
    // as well as its hashes.
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// All the damage goes into one archive and the findings are counted by kind, so a defect that also
// showed up under a wrong kind would upset a count.
TEST(ArchiveVerify, EachProblemIsNamedByKeyNumberOrPath) {
    ScratchDir dir;
    const fs::path root = filed_archive(dir);
    fs::create_directories(root / "logs");
    write_file((root / "logs" / "sat-log.txt").string(), "linha 1\n");
    // Must come before the damage: the manifest has to hold the hashes of the untouched files, the
    // log among them, for later edits to show as differences.
    arq::write_manifest(root);
    const std::vector<IssuedDocument> &d = documents();

    // nCFe 3 deleted: a gap; one byte of nCFe 4's content changed: its signature.
    fs::remove(root / d[2].relative());
    std::string changed = d[3].xml;
    const std::size_t at = changed.find("CAFE TORRADO");
    // Ends the test if the example document no longer has this text; indexing with npos would be
    // out of range.
    ASSERT_NE(at, std::string::npos);
    // One letter for another keeps the XML well formed and the key as it was, so the document is
    // still recognised as nCFe 4 and its signature fails.
    changed[at] = 'K';
    write_file((root / d[3].relative()).string(), changed);
    // A file edited after the manifest, one added, a document under another name.
    write_file((root / "logs" / "sat-log.txt").string(), "linha 1, editada\n");
    write_file((root / "logs" / "novo.txt").string(), "x");
    // Only the name changes. The signature still holds and number 5 is still found, because it is
    // read from the content; the old path is now absent and the new name breaks the naming rule.
    fs::rename(root / d[4].relative(), root / "2026" / "01" / "venda-5.xml");
    // A sale cancelled twice, and a cancellation of a sale not in the archive.
    file_into(root, issuer().cancellation(d[1], 8));
    // Sale 90 is issued just to have something to cancel and is never filed.
    file_into(root, issuer().cancellation(issuer().sale(90), 9));

    const arq::VerifyReport r = arq::verify(root);
    const std::string all = all_texts(r);
    EXPECT_FALSE(r.sound());
    // The numbers on file are 1, 2 and 4 to 9, so 3 is the single gap. The cancellations 8 and 9
    // carry the series on after 7.
    const std::vector<std::string> gaps = texts_of(r, ProblemKind::Gap);
    ASSERT_EQ(gaps.size(), 1u) << all;
    EXPECT_NE(gaps[0].find("falta o nCFe 000003"), std::string::npos) << gaps[0];
    const std::vector<std::string> signatures = texts_of(r, ProblemKind::BadSignature);
    ASSERT_EQ(signatures.size(), 1u) << all;
    EXPECT_NE(signatures[0].find("chave " + d[3].key + ", nCFe 000004"), std::string::npos) << signatures[0];
    const std::vector<std::string> changed_files = texts_of(r, ProblemKind::ManifestChanged);
    EXPECT_EQ(changed_files.size(), 2u) << all;  // the edited log and the changed document
    EXPECT_NE(all.find("logs/sat-log.txt: o conteúdo mudou desde o manifesto"), std::string::npos) << all;
    EXPECT_NE(all.find("logs/novo.txt: não consta do manifesto"), std::string::npos) << all;
    // The deleted file and the renamed one look alike to the manifest: a listed path with nothing
    // there.
    EXPECT_NE(all.find(d[2].relative() + ": consta do manifesto"), std::string::npos) << all;
    EXPECT_NE(all.find(d[4].relative() + ": consta do manifesto"), std::string::npos) << all;
    const std::vector<std::string> names = texts_of(r, ProblemKind::WrongName);
    ASSERT_EQ(names.size(), 1u) << all;
    EXPECT_NE(names[0].find("2026/01/venda-5.xml: chave " + d[4].key +
                            ", nCFe 000005: o nome do arquivo deveria "
                            "ser CFe" +
                            d[4].key + ".xml"),
              std::string::npos)
        << names[0];
    // Numbers 6 and 8 both cancel nCFe 2. That gives one finding under the sale's key, not one for
    // each cancellation.
    const std::vector<std::string> twice = texts_of(r, ProblemKind::CancelledTwice);
    ASSERT_EQ(twice.size(), 1u) << all;
    EXPECT_NE(twice[0].find(d[1].key), std::string::npos) << twice[0];
    // The finding carries the cancellation's own number, 9, not that of the absent sale.
    const std::vector<std::string> alone = texts_of(r, ProblemKind::CancellationAlone);
    ASSERT_EQ(alone.size(), 1u) << all;
    EXPECT_NE(alone[0].find("nCFe 000009"), std::string::npos) << alone[0];
    // nCFe 90 is named by the cancellation only, so 10..89 are no gap of this check.
    EXPECT_EQ(texts_of(r, ProblemKind::Repeated).size(), 0u) << all;
}

// Faults that concern files rather than the content of one document; no manifest is written, as
// none of these checks needs it.
TEST(ArchiveVerify, RepeatsMalformedFilesAndLinksAreReported) {
    ScratchDir dir;
    const fs::path root = filed_archive(dir);
    // The same nCFe twice (another document numbered 1), a broken XML, a link.
    const IssuedDocument other = issuer().sale(1, "20260216");
    // The February date gives it another key and another month folder, so it lands beside
    // January's nCFe 1 instead of overwriting it.
    file_into(root, other);
    write_file((root / "2026" / "01" / "quebrado.xml").string(), "<CFe><infCFe>");
    // The target is a regular file, so the entry can be refused only by looking at the link itself
    // and not through it.
    fs::create_symlink("/etc/passwd", root / "2026" / "01" / "ligacao.xml");
    const arq::VerifyReport r = arq::verify(root);
    const std::string all = all_texts(r);
    // The two documents share one finding that lists both paths and keys, January's first.
    ASSERT_EQ(texts_of(r, ProblemKind::Repeated).size(), 1u) << all;
    EXPECT_NE(all.find("SAT 900004019: o nCFe 000001 está em 2 documentos (repetido): " + documents()[0].relative() +
                       " (chave " + documents()[0].key + "); " + other.relative() + " (chave " + other.key + ")"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("2026/01/quebrado.xml: XML malformado"), std::string::npos) << all;
    EXPECT_NE(all.find("2026/01/ligacao.xml: não é um arquivo comum"), std::string::npos) << all;
    // Seven documents plus the second nCFe 1. The broken XML and the link are reported but not
    // counted.
    EXPECT_EQ(r.documents, documents().size() + 1);
}

// Dated tomorrow: the chain is checked at each document's emission, and
// these certificates were made just now.
std::string tomorrow() {
    // A full day ahead puts the emission after the certificate's start at whatever hour the test
    // runs. With today's date and the default time of 10:15, a certificate made at 14:00 would be
    // younger than its document.
    const std::time_t when = std::time(nullptr) + 86400;
    std::tm local{};
    localtime_r(&when, &local);
    char day[16];
    std::strftime(day, sizeof day, "%Y%m%d", &local);
    return day;
}

// The same three documents are checked against the right anchor, a wrong one and an absent file,
// so only the anchor decides the outcome.
TEST(ArchiveVerify, TrustAnchorsCheckTheCertificateChain) {
    ScratchDir dir;
    const fs::path root = dir.path() / "arquivo";
    // Taken once, so the three sales share a date even if midnight passes between them.
    const std::string day = tomorrow();
    for (int n = 1; n <= 3; ++n) file_into(root, issuer().sale(n, day));
    // The device's certificate is self-signed, so it can serve as its own anchor.
    write_file(dir.file("ac.pem"), issuer().keys().certificate_pem);
    write_file(dir.file("outra-ac.pem"), Issuer("900004021").keys().certificate_pem);
    arq::VerifyOptions trusted;
    trusted.trust_anchors = dir.file("ac.pem");
    const arq::VerifyReport good = arq::verify(root, trusted);
    EXPECT_TRUE(good.chain_checked);
    EXPECT_TRUE(good.sound()) << all_texts(good);

    arq::VerifyOptions other;
    other.trust_anchors = dir.file("outra-ac.pem");
    const arq::VerifyReport bad = arq::verify(root, other);
    // One finding for each of the three documents. The signatures themselves still hold, since
    // they are checked with the certificate inside the document; only the issuer is unknown.
    EXPECT_EQ(texts_of(bad, ProblemKind::UntrustedChain).size(), 3u) << all_texts(bad);
    EXPECT_TRUE(texts_of(bad, ProblemKind::BadSignature).empty()) << all_texts(bad);

    // This file was never written. An unreadable anchor has to raise an error, or the caller would
    // take an unchecked chain for a checked one.
    other.trust_anchors = dir.file("nada.pem");
    EXPECT_THROW(arq::verify(root, other), std::runtime_error);
}

// Starts from facts that agree with their key, then changes one at a time and expects the message
// for that one.
TEST(ArchiveDocument, TheKeyIsCheckedAgainstTheContent) {
    const std::optional<arq::DocumentFacts> good = arq::read_facts(documents()[0].xml);
    ASSERT_TRUE(good);
    EXPECT_TRUE(arq::key_problems(*good).empty());
    struct Case {
        const char *what;
        std::function<void(arq::DocumentFacts &)> change;
        const char *named;
    };
    // In the month case the date gives 2602 while the key still holds 2601. The digit case alters
    // key[43], the last of 44 digits: '0' becomes '1' and anything else becomes '0', so the new
    // digit is sure to differ.
    const std::vector<Case> cases = {
        {"uf", [](arq::DocumentFacts &f) { f.uf = "33"; }, "cUF (33) difere"},
        {"month", [](arq::DocumentFacts &f) { f.date = "20260215"; }, "o ano e mês de dEmi (2602) difere"},
        {"cnpj", [](arq::DocumentFacts &f) { f.emitter_cnpj = "11222333000262"; }, "o CNPJ do emitente"},
        {"model", [](arq::DocumentFacts &f) { f.model = "65"; }, "o modelo (mod) é 65"},
        {"serial", [](arq::DocumentFacts &f) { f.serial = "900004099"; }, "nserieSAT (900004099) difere"},
        {"number", [](arq::DocumentFacts &f) { f.number_text = "000002"; }, "nCFe (000002) difere"},
        {"random", [](arq::DocumentFacts &f) { f.random = "000000"; }, "cNF (000000) difere"},
        {"digit", [](arq::DocumentFacts &f) { f.key[43] = f.key[43] == '0' ? '1' : '0'; },
         "o dígito verificador da chave não confere"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new copy for each case, so changes do not add up from one to the next.
        arq::DocumentFacts f = *good;
        c.change(f);
        std::string all;
        for (const std::string &p : arq::key_problems(f)) all += p + "\n";
        // A change may raise further problems, so the expected text only has to be among them.
        EXPECT_NE(all.find(c.named), std::string::npos) << all;
    }
}

// A zip as a point of sale's backup makes it (minizip, deflated).
void make_zip(const std::string &path, const std::vector<std::pair<std::string, std::string>> &entries) {
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    // ASSERT macros return from the function they stand in, which must therefore be void. A
    // failure here marks the test as failed, but the caller carries on.
    ASSERT_NE(zip, nullptr);
    for (const auto &[name, content] : entries) {
        zip_fileinfo info{};
        ASSERT_EQ(zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                        Z_DEFAULT_COMPRESSION, 0),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())), ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    // minizip writes the zip's central directory on closing; without it the file cannot be opened
    // as a zip.
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

// Import goes by content: the sources use other names and depths than the archive, and each
// document must still end at its own relative() path.
TEST(ArchiveImport, FoldersAndZipsAreFiledOnceConflictsKeptBesideNonCfeListed) {
    ScratchDir dir;
    const std::vector<IssuedDocument> &d = documents();
    // A point of sale's folder as the tool's --salvar leaves it, with a stray file.
    fs::create_directories(dir.path() / "pdv" / "2026");
    write_file(dir.file("pdv/2026/CFe" + d[0].key + ".xml"), d[0].xml);
    write_file(dir.file("pdv/CFe" + d[5].key + "-cancelamento.xml"), d[5].xml);
    write_file(dir.file("pdv/leia-me.txt"), "anotações");
    // A zip with two other documents (one in a folder) and a note.
    make_zip(dir.file("copia.zip"), {{"a.xml", d[1].xml}, {"2026/b.xml", d[2].xml}, {"nota.xml", "<nota/>"}});

    const fs::path root = dir.path() / "arquivo";
    // The folder comes before the zip, and the order of not_cfe checked below follows from that.
    const std::vector<fs::path> origins = {dir.path() / "pdv", dir.path() / "copia.zip"};
    const arq::ImportReport first = arq::import_documents(origins, root);
    // Two from the folder (nCFe 1 and the cancellation) and two from the zip (nCFe 2 and 3).
    EXPECT_EQ(first.imported, 4u);
    EXPECT_EQ(first.already_present, 0u);
    EXPECT_TRUE(first.conflicts.empty());
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(first.errors.empty()) << first.errors.front();
    ASSERT_EQ(first.not_cfe.size(), 2u);
    EXPECT_NE(first.not_cfe[0].find("leia-me.txt"), std::string::npos) << first.not_cfe[0];
    // Well-formed XML is not enough to be filed. An entry inside a zip is named as zip:entry.
    EXPECT_NE(first.not_cfe[1].find("copia.zip:nota.xml"), std::string::npos) << first.not_cfe[1];
    for (int i : {0, 1, 2, 5}) EXPECT_EQ(read_file((root / d[i].relative()).string()), d[i].xml) << i;

    const arq::ImportReport again = arq::import_documents(origins, root);
    EXPECT_EQ(again.imported, 0u);
    EXPECT_EQ(again.already_present, 4u);

    // The same key with other bytes: the original stays, the newcomer beside it.
    std::string other = d[0].xml;
    // Five letters replace five and the key is untouched. If the name were absent, replace would
    // throw on npos and fail the test.
    other.replace(other.find("Maria da Silva"), 5, "Marta");
    write_file(dir.file("outro.xml"), other);
    const arq::ImportReport conflict = arq::import_documents({dir.path() / "outro.xml"}, root);
    ASSERT_EQ(conflict.conflicts.size(), 1u);
    // The name is made from the new bytes as well as the key, so the same newcomer leads to the
    // same name when it is imported again.
    const fs::path beside = root / "2026" / "01" / arq::conflict_file_name(d[0].key, false, other);
    EXPECT_NE(conflict.conflicts[0].find(fs::relative(beside, root).string()), std::string::npos);
    EXPECT_EQ(read_file((root / d[0].relative()).string()), d[0].xml);
    EXPECT_EQ(read_file(beside.string()), other);
    EXPECT_EQ(arq::import_documents({dir.path() / "outro.xml"}, root).conflicts.size(), 1u);  // no third copy
    std::size_t files = 0;
    for (const auto &e : fs::recursive_directory_iterator(root)) files += e.is_regular_file();
    // Four imported documents and one conflicting copy; no working file is left in the archive.
    EXPECT_EQ(files, 5u);
    struct stat st {};
    ASSERT_EQ(::stat((root / d[0].relative()).c_str(), &st), 0);
    // The mask drops the file type bits, leaving read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ArchiveExport, TheZipIsPrivateDatedAndNeitherFollowsNorWritesThroughLinks) {
    ScratchDir dir;
    const fs::path root = filed_archive(dir);
    // A link inside the archive to a document outside it, and one planted where the zip goes.
    const IssuedDocument outside = issuer().sale(50);
    write_file(dir.file("fora.xml"), outside.xml);
    // The link has the name and month folder of a genuine January sale, so only its being a link
    // can keep it out.
    fs::create_symlink(dir.path() / "fora.xml", root / "2026" / "01" / ("CFe" + outside.key + ".xml"));
    write_file(dir.file("vitima.txt"), "intacto");
    // Opening jan.zip for writing in the ordinary way would follow this link and overwrite
    // vitima.txt.
    fs::create_symlink(dir.path() / "vitima.txt", dir.path() / "jan.zip");
    ::umask(022);

    // Five January sales and the cancellation. The February sale and the linked document are left
    // out.
    EXPECT_EQ(arq::export_documents(root, "2026-01-01", "2026-01-31", dir.path() / "jan.zip"), 6u);
    EXPECT_EQ(read_file(dir.file("vitima.txt")), "intacto");
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a link left in place and report its
    // target as a regular file.
    ASSERT_EQ(::lstat(dir.file("jan.zip").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Under the umask of 022 set above, a file created with the usual 0666 would end as 0644, so
    // the export has to ask for 0600 itself.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const ProgramRun index = run_program({"unzip", "-p", "jan.zip", "indice.csv"}, dir.path(), {}, "unzip");
    ASSERT_EQ(index.status, 0) << index.err;
    const std::vector<IssuedDocument> &d = documents();
    // The fourth column tells whether a sale was cancelled: sim for nCFe 2, nao for nCFe 1, and
    // empty on the cancellation's own row.
    EXPECT_NE(index.out.find("CFe" + d[1].key + ",2026-01-15,75.00,sim,venda\n"), std::string::npos) << index.out;
    EXPECT_NE(index.out.find("CFe" + d[0].key + ",2026-01-15,75.00,nao,venda\n"), std::string::npos) << index.out;
    EXPECT_NE(index.out.find("CFe" + d[5].key + ",2026-01-15,75.00,,cancelamento\n"), std::string::npos);
    EXPECT_EQ(index.out.find(outside.key), std::string::npos) << index.out;
    EXPECT_EQ(index.out.find(d[6].key), std::string::npos) << "February's sale is outside the period";

    // Each entry dated by its document's emission.
    const ProgramRun listing = run_program({"unzip", "-l", "jan.zip"}, dir.path(), {}, "unzip-l");
    // The issue times 101500 and 103000 show as 10:15 and 10:30, as unzip lists no seconds.
    EXPECT_NE(listing.out.find("2026-01-15 10:15   " + d[0].relative()), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find("2026-01-15 10:30   " + d[5].relative()), std::string::npos) << listing.out;
    for (const auto &e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace ziduve::test
