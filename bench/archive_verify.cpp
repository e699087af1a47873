// `ziduve arquivo verificar` at scale: documents per second over an archive
// of generated signed CF-e, on one thread and on all, against the floor
// measured in the same run (each document read, parsed, its reference
// canonicalised and hashed and its signature verified in-process with the
// same libraries, nothing else), and against `xmlsec1 --verify` run once
// per file on a sample.
//
//   ziduve_bench_archive [--documents=N] [--threads=N] [--sample=N] [--keep=FOLDER]
//
// The documents (100,000 by default, 2,000 a month over 50 months, one
// device's series) are made in the setup: one sale issued by the
// emulator's code, then renumbered and signed again for each number on
// every processor, into a temporary folder removed at the end.
#include <libxml/parser.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xmlsec/base64.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/templates.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cfe_fixtures.h"
#include "cfe_layout.h"
#include "cfe_verify.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Marked noreturn, so callers go straight on after the test that led here. Worker threads call it
// too, and a failure in one of them ends the whole process with status 1.
[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "benchmark: %s\n", what.c_str());
    std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The search resumes after the inserted text, so a replacement that itself contains the searched
// text is not replaced again. An empty search text would match at every position, so callers pass
// one with content.
void replace_all(std::string &text, const std::string &from, const std::string &to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Returns the content of the first element of this name. The opening tag is two characters longer
// than the name: for cDV, the content starts 5 characters after the match. The element must be
// present and carry no attributes, since nothing here tests for a failed search.
std::string tag(const std::string &xml, const std::string &name) {
    const std::size_t a = xml.find("<" + name + ">");
    const std::size_t b = xml.find("</" + name + ">", a);
    return xml.substr(a + name.size() + 2, b - a - name.size() - 2);
}

// ---- Setup: the archive -------------------------------------------------------

struct Template {
    std::string unsigned_xml;  // the issued sale without its Signature
    // The values as they stand in unsigned_xml. generate searches for exactly these strings, so
    // they have to come from the same document as the text.
    std::string key, number, random, check, date;
};

// Signs renumbered copies of the template, as the device signs: c14n,
// RSA-SHA256, the certificate in KeyInfo. One per thread.
class Signer {
public:
    // The certificate is attached to the private key after loading, so that signing can write it
    // into KeyInfo from the key alone. Failure of either step ends the program.
    explicit Signer(const ziduve::emu::SigningKeys &keys) {
        key_ = xmlSecCryptoAppKeyLoadMemory(reinterpret_cast<const xmlSecByte *>(keys.private_key_pem.data()),
                                            static_cast<xmlSecSize>(keys.private_key_pem.size()),
                                            xmlSecKeyDataFormatPem, nullptr, nullptr, nullptr);
        if (!key_ || xmlSecCryptoAppKeyCertLoadMemory(
                         key_, reinterpret_cast<const xmlSecByte *>(keys.certificate_pem.data()),
                         static_cast<xmlSecSize>(keys.certificate_pem.size()), xmlSecKeyDataFormatPem) < 0)
            fail("the signing key cannot be loaded");
    }
    ~Signer() { xmlSecKeyDestroy(key_); }

    // Parses the document, appends an empty signature template to its root, lets xmlsec fill in
    // digest, signature value and certificate, and returns the serialised result. The id must
    // equal the Id attribute inside the document, without the leading #.
    std::string sign(const std::string &xml, const std::string &id) {
        xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8", XML_PARSE_NONET);
        if (!doc) fail("a generated document is not XML");
        xmlNodePtr root = xmlDocGetRootElement(doc);
        const xmlChar *ids[] = {BAD_CAST "Id", nullptr};
        // Without a DTD the parser does not know that Id is an identifier. Registering it lets the
        // reference URI below find its element.
        xmlSecAddIDs(doc, root, ids);
        xmlNodePtr signature = xmlSecTmplSignatureCreate(doc, xmlSecTransformInclC14NId, xmlSecTransformRsaSha256Id,
                                                         nullptr);
        // The template becomes the last child of the root, and therefore a sibling of the existing
        // content. It has to be in the tree before signing, because the reference is resolved
        // within this document.
        xmlAddChild(root, signature);
        const std::string uri = "#" + id;
        xmlNodePtr reference = xmlSecTmplSignatureAddReference(signature, xmlSecTransformSha256Id, nullptr,
                                                               BAD_CAST uri.c_str(), nullptr);
        // Transforms run in the order they are added: the signature is taken out first, then the
        // rest is canonicalised and hashed. FloorVerifier follows the same list, read back from
        // the document.
        xmlSecTmplReferenceAddTransform(reference, xmlSecTransformEnvelopedId);
        xmlSecTmplReferenceAddTransform(reference, xmlSecTransformInclC14NId);
        // Adds an empty certificate element. xmlSecDSigCtxSign fills it from the certificate
        // attached to the key in the constructor.
        xmlSecTmplX509DataAddCertificate(
            xmlSecTmplKeyInfoAddX509Data(xmlSecTmplSignatureEnsureKeyInfo(signature, nullptr)));
        xmlSecDSigCtxPtr ctx = xmlSecDSigCtxCreate(nullptr);
        // Destroying the context also destroys its signKey, so it gets a copy and key_ stays
        // usable for the next document.
        ctx->signKey = xmlSecKeyDuplicate(key_);
        if (xmlSecDSigCtxSign(ctx, signature) < 0) fail("signing a generated document");
        xmlSecDSigCtxDestroy(ctx);
        xmlChar *text = nullptr;
        int size = 0;
        xmlDocDumpMemoryEnc(doc, &text, &size, "UTF-8");
        // libxml2 allocated the text, so it is copied with its explicit size before xmlFree
        // releases it.
        std::string out(reinterpret_cast<const char *>(text), static_cast<std::size_t>(size));
        xmlFree(text);
        xmlFreeDoc(doc);
        return out;
    }

private:
    xmlSecKeyPtr key_ = nullptr;
};

void generate(const fs::path &root, int documents, unsigned threads, const ziduve::test::Issuer &issuer,
              const ziduve::test::IssuedDocument &first) {
    // The threads share this template for reading. Each document is edited in a copy of its own,
    // so no lock is needed.
    Template t;
    // Joins what comes before the opening Signature tag to what follows the closing one. The 12 is
    // the length of the closing tag, which must be dropped as well.
    t.unsigned_xml = first.xml.substr(0, first.xml.find("<Signature")) +
                     first.xml.substr(first.xml.find("</Signature>") + 12);
    t.key = first.key;
    t.number = tag(first.xml, "nCFe");
    t.random = tag(first.xml, "cNF");
    t.check = tag(first.xml, "cDV");
    t.date = tag(first.xml, "dEmi");
    // Workers claim document numbers from one counter, so no number is handed out twice. A worker
    // stops at the first number beyond documents.
    std::atomic<int> next{1};
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < threads; ++w)
        workers.emplace_back([&] {
            Signer signer(issuer.keys());
            for (int n; (n = next++) <= documents;) {
                // Number 2000 gives month 0 and the date 20220115, 2001 gives month 1 and
                // 20220215, and 24001 gives month 12 and 20230115. The default 100,000 ends in
                // month 49, which is February 2026.
                const int month = (n - 1) / 2000;  // 2,000 a month from January 2022
                char date[16], number[8], random[8];
                std::snprintf(date, sizeof date, "%04d%02d15", 2022 + month / 12, month % 12 + 1);
                // Padded to six digits, so number 42 becomes 000042. The upper limit that main
                // puts on --documents keeps it at six.
                std::snprintf(number, sizeof number, "%06d", n);
                std::snprintf(random, sizeof random, "%06d", (n * 7919) % 1000000);
                ziduve::emu::KeyParts parts{
                    35, std::string(date).substr(2, 4), ziduve::test::TAXPAYER_CNPJ, issuer.serial(), n, random};
                const std::string key = ziduve::emu::access_key(parts);
                std::string xml = t.unsigned_xml;
                // Replaces the key wherever it occurs, including inside a longer value such as an
                // identifier with a prefix. The reference made by sign points at CFe plus the new
                // key, so this must happen before signing.
                replace_all(xml, t.key, key);
                // The tags are part of the search text here and in the next three replacements,
                // because a short run of digits could also turn up in amounts, codes or the key.
                replace_all(xml, "<nCFe>" + t.number + "</nCFe>", std::string("<nCFe>") + number + "</nCFe>");
                replace_all(xml, "<cNF>" + t.random + "</cNF>", std::string("<cNF>") + random + "</cNF>");
                // The element repeats the check digit at the end of the key: index 43 is the last
                // character of a 44-digit key.
                replace_all(xml, "<cDV>" + t.check + "</cDV>", "<cDV>" + key.substr(43) + "</cDV>");
                replace_all(xml, "<dEmi>" + t.date + "</dEmi>", std::string("<dEmi>") + date + "</dEmi>");
                const std::string signed_xml = signer.sign(xml, "CFe" + key);
                // The first six characters of the date, such as 202201, are the year and month
                // passed for the path.
                const fs::path path = ziduve::archive::document_path(root, key, false, std::string(date).substr(0, 6));
                fs::create_directories(path.parent_path());
                // The stream is a temporary, so the file is flushed and closed at the end of this
                // statement, before the worker claims another number.
                std::ofstream(path, std::ios::binary) << signed_xml;
            }
        });
    for (std::thread &w : workers) w.join();
}

// ---- The floor ------------------------------------------------------------------

// Read, parse, canonicalise and hash the reference, verify the signature
// with the certificate's key: the least any check of a document does. The
// key is decoded once per thread (every document carries the same
// certificate) and lent to each verification.
class FloorVerifier {
public:
    // Loads the public key out of the certificate. One verifier belongs to one thread, since
    // neither the parser context nor the lent key is guarded by a lock.
    explicit FloorVerifier(const std::string &certificate_pem) {
        key_ = xmlSecCryptoAppKeyLoadMemory(reinterpret_cast<const xmlSecByte *>(certificate_pem.data()),
                                            static_cast<xmlSecSize>(certificate_pem.size()), xmlSecKeyDataFormatCertPem,
                                            nullptr, nullptr, nullptr);
        if (!key_) fail("the certificate's key cannot be loaded");
        parser_ = xmlNewParserCtxt();
    }
    ~FloorVerifier() {
        xmlSecKeyDestroy(key_);
        xmlFreeParserCtxt(parser_);
    }

    // Gives false for a file that does not parse, a root without a Signature child, or a signature
    // that does not match. An unreadable file yields no bytes and fails at the parse.
    bool verify(const fs::path &path) {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // One parser per thread and no dictionary per document, as verificar
        // reads: libxml2 takes a process-wide lock for each dictionary.
        xmlDocPtr doc = xmlCtxtReadMemory(parser_, bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NODICT);
        if (!doc) return false;
        xmlNodePtr root = xmlDocGetRootElement(doc);
        const xmlChar *ids[] = {BAD_CAST "Id", nullptr};
        xmlSecAddIDs(doc, root, ids);
        xmlNodePtr signature = xmlSecFindChild(root, xmlSecNodeSignature, xmlSecDSigNs);
        xmlSecDSigCtxPtr ctx = xmlSecDSigCtxCreate(nullptr);
        ctx->signKey = key_;
        // A result of zero or more means that the check ran to its end, not that the signature
        // matched. The status has to be tested as well.
        const bool ok = signature && xmlSecDSigCtxVerify(ctx, signature) >= 0 &&
                        ctx->status == xmlSecDSigStatusSucceeded;
        // Takes the lent key back. The context would otherwise free it on destruction, and the
        // next document would use freed memory.
        ctx->signKey = nullptr;
        xmlSecDSigCtxDestroy(ctx);
        xmlFreeDoc(doc);
        return ok;
    }

private:
    xmlSecKeyPtr key_ = nullptr;
    xmlParserCtxtPtr parser_ = nullptr;
};

// The measured time runs from before the threads start until the last has joined, so starting them
// and decoding the key once per thread count against the floor. A single refused document ends the
// run, because a rate that includes failures would not be comparable.
double floor_rate(const std::vector<fs::path> &files, unsigned threads, const std::string &certificate) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> bad{0};
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < threads; ++w)
        workers.emplace_back([&] {
            FloorVerifier v(certificate);
            for (std::size_t i; (i = next++) < files.size();)
                if (!v.verify(files[i])) ++bad;
        });
    for (std::thread &w : workers) w.join();
    const double elapsed = seconds_since(start);
    if (bad > 0) fail("the floor refused " + std::to_string(bad.load()) + " generated document(s)");
    return static_cast<double>(files.size()) / elapsed;
}

double verify_rate(const fs::path &root, unsigned threads, std::size_t expected) {
    ziduve::archive::VerifyOptions options;
    options.threads = threads;
    const auto start = Clock::now();
    const ziduve::archive::VerifyReport r = ziduve::archive::verify(root, options);
    const double elapsed = seconds_since(start);
    // The count is compared as well as the verdict: an archive walk that skipped documents would
    // find no problem in them and show a rate that is too high.
    if (!r.sound() || r.documents != expected)
        fail("verificar found " + std::to_string(r.problems.size()) + " problem(s) in " + std::to_string(r.documents) +
             " generated document(s): " + (r.problems.empty() ? "" : r.problems.front().text));
    return static_cast<double>(expected) / elapsed;
}

// xmlsec1 --verify, one process per file, one at a time.
double xmlsec1_rate(const std::vector<fs::path> &sample) {
    // Text still buffered at the fork would be copied into the child and written a second time
    // when the child reopens stdout.
    std::fflush(stdout);
    const auto start = Clock::now();
    for (const fs::path &file : sample) {
        const pid_t pid = fork();
        if (pid == 0) {
            std::freopen("/dev/null", "w", stdout);
            std::freopen("/dev/null", "w", stderr);
            // The --insecure option turns off the certificate check, leaving the digest and
            // signature as the work compared. The --id-attr option does here what xmlSecAddIDs
            // does in the in-process arms.
            execlp("xmlsec1", "xmlsec1", "--verify", "--id-attr:Id", "infCFe", "--insecure", file.c_str(),
                   static_cast<char *>(nullptr));
            // Reached if the program could not be started. Using _exit leaves out the exit
            // handlers inherited from the parent, and 127 makes the parent's check fail, so a
            // missing xmlsec1 ends the run.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("xmlsec1 --verify refused " + file.string());
    }
    return static_cast<double>(sample.size()) / seconds_since(start);
}

// On Linux this is the high-water mark in kilobytes. It does not fall when memory is released.
long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char **argv) {
    int documents = 100000;
    // hardware_concurrency may return 0 when the number is unknown, hence the lower bound of 1.
    unsigned all = std::max(1u, std::thread::hardware_concurrency());
    std::size_t sample_size = 200;
    std::string keep;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // The offsets are the lengths of the option names including the equals sign. Text that is
        // not a number becomes 0 through atoi, which the range check below refuses for documents
        // and threads.
        if (a.rfind("--documents=", 0) == 0) documents = std::atoi(a.c_str() + 12);
        else if (a.rfind("--threads=", 0) == 0) all = static_cast<unsigned>(std::atoi(a.c_str() + 10));
        else if (a.rfind("--sample=", 0) == 0) sample_size = static_cast<std::size_t>(std::atoi(a.c_str() + 9));
        else if (a.rfind("--keep=", 0) == 0) keep = a.substr(7);
        else fail("unknown option " + a + " (--documents=N, --threads=N, --sample=N, --keep=FOLDER)");
    }
    if (documents < 1 || documents > 999999 || all < 1) fail("--documents is 1 to 999999, --threads 1 or more");

    std::string pattern = (fs::temp_directory_path() / "ziduve-arquivo-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a writable string rather
    // than a path.
    if (!mkdtemp(pattern.data())) fail("no temporary folder");
    const fs::path root = keep.empty() ? fs::path(pattern) : fs::path(keep);
    fs::create_directories(root);
    // The emulator's code starts xmlsec with the first document it signs.
    const ziduve::test::Issuer issuer(ziduve::test::DEVICE_SERIAL);
    const ziduve::test::IssuedDocument first = issuer.sale(1, "20220115", "101500");
    xmlSecErrorsDefaultCallbackEnableOutput(0);
    // Allows 1,048,576 characters to a line, so that signature values and certificates are written
    // unbroken. It has to be set before generate signs anything.
    xmlSecBase64SetDefaultLineSize(1 << 20);
    auto start = Clock::now();
    generate(root, documents, all, issuer, first);
    std::printf("setup: %d signed documents generated in %.1f s on %u threads (%s)\n", documents, seconds_since(start),
                all, root.c_str());

    std::vector<fs::path> files;
    // This list feeds the floor and the xmlsec1 sample. verificar gets the root folder and finds
    // the documents itself.
    ziduve::archive::walk_files(root, [&](const std::string &, const fs::path &full) { files.push_back(full); });
    // Warm the cache for every arm alike.
    const std::string &certificate = issuer.keys().certificate_pem;
    floor_rate(files, all, certificate);

    // Each thread count: the floor, then verificar, over the whole archive.
    std::vector<unsigned> counts = {1};
    // With 12 threads the counts are 1, 2, 4, 8 and 12. With 8 the loop stops at 4 and the line
    // below adds 8, so the last count is not measured twice.
    for (unsigned t = 2; t < all; t *= 2) counts.push_back(t);
    if (all > 1) counts.push_back(all);
    struct Row {
        unsigned threads;
        double floor, ours;
    };
    std::vector<Row> rows;
    // As a peak it already contains the setup and the warming floor run. A later rise means that
    // the measured runs needed more than those did.
    const long rss_before = peak_rss_kb();
    for (const unsigned t : counts) {
        // The two measurements of a row follow each other directly, on the same files and thread
        // count, so that their quotient compares like with like.
        const double f = floor_rate(files, t, certificate);
        rows.push_back({t, f, verify_rate(root, t, static_cast<std::size_t>(documents))});
    }
    const long rss_after = peak_rss_kb();
    std::vector<fs::path> sample(files.begin(), files.begin() + static_cast<long>(std::min(sample_size, files.size())));
    const double peer = xmlsec1_rate(sample);

    std::printf("\n%8s %14s %14s %10s %12s %12s\n", "threads", "floor doc/s", "verificar", "of floor", "floor x1",
                "verificar x1");
    // The first row is the one-thread run, because counts starts with 1. The last two columns
    // divide by it to show how each side scales.
    for (const Row &r : rows)
        std::printf("%8u %14.0f %14.0f %10.2f %11.2fx %11.2fx\n", r.threads, r.floor, r.ours, r.ours / r.floor,
                    r.floor / rows[0].floor, r.ours / rows[0].ours);
    // The target is printed for the reader and not enforced: the exit status does not depend on
    // the ratios.
    std::printf("target: verificar at 0.8 of the floor or more at every count, and scaling as the floor does\n");
    std::printf(
        "xmlsec1 --verify per file (%zu files): %.1f documents/s; verificar on 1 thread %.0fx that, on %u "
        "threads %.0fx\n",
        sample.size(), peer, rows[0].ours / peer, rows.back().threads, rows.back().ours / peer);
    std::printf("peak resident memory: %ld KB before verificar, %ld KB after both runs over %d documents\n", rss_before,
                rss_after, documents);
    if (keep.empty()) fs::remove_all(root);
    return 0;
}
