// The XML of a document read with libxml2 and its signature checked with
// xmlsec over OpenSSL: the Linux build.
#include "cfe_document.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/keysmngr.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "cfe_layout.h"
#include "parsed_document.h"

namespace ziduve::archive {

namespace {

template <class T, void (*Free)(T *)>
struct Deleter {
    void operator()(T *p) const {
        if (p) Free(p);
    }
};
using XmlDoc = std::unique_ptr<xmlDoc, Deleter<xmlDoc, xmlFreeDoc>>;
using DsigContext = std::unique_ptr<xmlSecDSigCtx, Deleter<xmlSecDSigCtx, xmlSecDSigCtxDestroy>>;

const xmlChar *name_of(const char *text) { return reinterpret_cast<const xmlChar *>(text); }

// libxml2 and xmlsec with its crypto engine, once per process; errors are
// told by return values, never printed.
void init_xml() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        // Silenced first: the probe below is an assertion failure, printed,
        // in a process where nothing started xmlsec yet.
        xmlSecErrorsDefaultCallbackEnableOutput(0);
        // Once per process, also when another part of the program (the
        // emulator, in tests) started xmlsec first: a second start would
        // register everything again.
        const bool started = xmlSecPtrListGetSize(xmlSecTransformIdsGet()) > 0;
        if (!started && (xmlSecInit() < 0 || xmlSecCheckVersion() != 1 || xmlSecCryptoAppInit(nullptr) < 0 ||
                         xmlSecCryptoInit() < 0))
            throw std::runtime_error("não foi possível iniciar a verificação de assinaturas (xmlsec)");
    });
}

xmlDocPtr parse(std::string_view bytes) {
    return xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

xmlNodePtr child(xmlNodePtr parent, const char *name) {
    if (!parent) return nullptr;
    for (xmlNodePtr n = parent->children; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, name_of(name)) == 0) return n;
    return nullptr;
}

std::string text_of(xmlNodePtr node) {
    if (!node) return {};
    xmlChar *content = xmlNodeGetContent(node);
    std::string out = content ? reinterpret_cast<const char *>(content) : "";
    xmlFree(content);
    return out;
}

std::string attribute(xmlNodePtr node, const char *name) {
    xmlChar *value = node ? xmlGetProp(node, name_of(name)) : nullptr;
    std::string out = value ? reinterpret_cast<const char *>(value) : "";
    xmlFree(value);
    return out;
}

// The document through libxml2's tree, for facts_of.
class LibxmlDocument final : public ParsedDocument {
public:
    explicit LibxmlDocument(xmlDocPtr doc) : root_(xmlDocGetRootElement(doc)) {}
    std::string root_name() const override {
        return root_ && !root_->ns ? reinterpret_cast<const char *>(root_->name) : "";
    }
    bool has(ElementPath path) const override { return at(path) != nullptr; }
    std::string text(ElementPath path) const override { return text_of(at(path)); }
    std::string attribute(ElementPath path, std::string_view name) const override {
        return archive::attribute(at(path), std::string(name).c_str());
    }

private:
    xmlNodePtr at(ElementPath path) const {
        xmlNodePtr node = root_;
        for (const std::string_view name : path) node = child(node, std::string(name).c_str());
        return node;
    }
    xmlNodePtr root_;
};

std::optional<DocumentFacts> facts_of(xmlDocPtr doc) { return archive::facts_of(LibxmlDocument(doc)); }

// The emission as a moment, for the certificate's validity: São Paulo's
// local time, three hours behind UTC.
std::time_t emission_time(const DocumentFacts &f) {
    if (!all_digits(f.date, 8)) return 0;
    std::tm tm{};
    tm.tm_year = std::stoi(f.date.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(f.date.substr(4, 2)) - 1;
    tm.tm_mday = std::stoi(f.date.substr(6, 2));
    if (all_digits(f.time, 6)) {
        tm.tm_hour = std::stoi(f.time.substr(0, 2));
        tm.tm_min = std::stoi(f.time.substr(2, 2));
        tm.tm_sec = std::stoi(f.time.substr(4, 2));
    }
    return timegm(&tm) + 3 * 3600;
}

std::vector<std::string> pem_certificates(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("não foi possível ler o arquivo de certificados " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    static constexpr std::string_view BEGIN = "-----BEGIN CERTIFICATE-----", END = "-----END CERTIFICATE-----";
    std::vector<std::string> out;
    for (std::size_t at = all.find(BEGIN); at != std::string::npos; at = all.find(BEGIN, at)) {
        const std::size_t end = all.find(END, at);
        if (end == std::string::npos) break;
        out.push_back(all.substr(at, end + END.size() - at) + "\n");
        at = end;
    }
    if (out.empty())
        throw std::runtime_error(file.string() + " não contém certificados PEM (-----BEGIN CERTIFICATE-----)");
    return out;
}

}  // namespace

std::optional<DocumentFacts> read_facts(std::string_view bytes) {
    init_xml();
    XmlDoc doc(parse(bytes));
    return doc ? facts_of(doc.get()) : std::nullopt;
}

using X509Owned = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using StoreOwned = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using KeyOwned = std::unique_ptr<xmlSecKey, Deleter<xmlSecKey, xmlSecKeyDestroy>>;

// A certificate a document carries, decoded once: every document of a
// device carries the same one, and decoding takes locks that every thread
// of the process shares.
struct Certificate {
    X509Owned x509;
    KeyOwned key;                              // its public key, for xmlsec
    std::map<std::string, bool> chain_by_day;  // AAAAMMDD → chains to the anchors then
};

using ParserOwned = std::unique_ptr<xmlParserCtxt, Deleter<xmlParserCtxt, xmlFreeParserCtxt>>;

struct DocumentChecker::State {
    // One parser for every document of the thread, its documents without a
    // dictionary: libxml2 guards the creation and sharing of dictionaries
    // with one lock for the whole process.
    ParserOwned parser;
    StoreOwned anchors;                               // null: integrity only
    std::map<std::string, Certificate> certificates;  // by the Base64 text as written
};

DocumentChecker::DocumentChecker(const std::filesystem::path &trust_anchors) : state_(std::make_unique<State>()) {
    init_xml();
    state_->parser.reset(xmlNewParserCtxt());
    if (!state_->parser) throw std::runtime_error("sem memória para o leitor de XML");
    if (trust_anchors.empty()) return;
    state_->anchors.reset(X509_STORE_new());
    if (!state_->anchors) throw std::runtime_error("sem memória para as AC de --ac");
    for (const std::string &pem : pem_certificates(trust_anchors)) {
        std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        X509Owned cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
        if (!cert || X509_STORE_add_cert(state_->anchors.get(), cert.get()) != 1)
            throw std::runtime_error("um certificado do arquivo de --ac (" + trust_anchors.string() +
                                     ") não pôde ser lido");
    }
}

DocumentChecker::~DocumentChecker() = default;

bool DocumentChecker::checks_signatures() { return true; }

namespace {

// The one X509Certificate of the signature's KeyInfo, as written.
std::optional<std::string> carried_certificate(xmlNodePtr signature) {
    xmlNodePtr info = xmlSecFindChild(signature, xmlSecNodeKeyInfo, xmlSecDSigNs);
    xmlNodePtr data = info ? xmlSecFindChild(info, xmlSecNodeX509Data, xmlSecDSigNs) : nullptr;
    xmlNodePtr cert = data ? xmlSecFindChild(data, xmlSecNodeX509Certificate, xmlSecDSigNs) : nullptr;
    if (!cert) return std::nullopt;
    for (xmlNodePtr n = cert->next; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE && xmlSecCheckNodeName(n, xmlSecNodeX509Certificate, xmlSecDSigNs))
            return std::nullopt;  // which one signed would be a guess
    return text_of(cert);
}

Certificate *certificate_of(std::map<std::string, Certificate> &cache, const std::string &base64) {
    if (const auto it = cache.find(base64); it != cache.end()) return &it->second;
    std::string text;
    for (const char c : base64)
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') text += c;
    if (text.empty() || text.size() % 4 != 0) return nullptr;
    std::string der(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(der.data()),
                                  reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return nullptr;
    der.resize(static_cast<std::size_t>(n) - (text.back() == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0));
    const unsigned char *at = reinterpret_cast<const unsigned char *>(der.data());
    X509Owned x509(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
    KeyOwned key(x509 ? xmlSecCryptoAppKeyLoadMemory(reinterpret_cast<const xmlSecByte *>(der.data()),
                                                     static_cast<xmlSecSize>(der.size()), xmlSecKeyDataFormatCertDer,
                                                     nullptr, nullptr, nullptr)
                      : nullptr);
    if (!key) return nullptr;
    if (cache.size() >= 64) cache.clear();  // a handful of devices; never a growing table
    Certificate &c = cache[base64];
    c.x509 = std::move(x509);
    c.key = std::move(key);
    return &c;
}

bool chains(X509_STORE *anchors, Certificate &c, const std::string &day, std::time_t when) {
    if (const auto it = c.chain_by_day.find(day); it != c.chain_by_day.end()) return it->second;
    StoreContext ctx(X509_STORE_CTX_new());
    bool ok = ctx && X509_STORE_CTX_init(ctx.get(), anchors, c.x509.get(), nullptr) == 1;
    if (ok) {
        X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), when);
        ok = X509_verify_cert(ctx.get()) == 1;
    }
    if (c.chain_by_day.size() >= 4096) c.chain_by_day.clear();
    c.chain_by_day[day] = ok;
    return ok;
}

// Verifies the enveloped signature of infCFe with the given key.
bool signature_holds(xmlSecKeyPtr key, xmlNodePtr signature, const std::string &id) {
    DsigContext ctx(xmlSecDSigCtxCreate(nullptr));
    if (!ctx) return false;
    // Lent, not copied: a copy of the key would copy its certificate, whose
    // decoding takes locks every thread shares.
    struct Lend {
        xmlSecDSigCtxPtr ctx;
        ~Lend() { ctx->signKey = nullptr; }
    } lend{ctx.get()};
    ctx->signKey = key;
    ctx->enabledReferenceUris = xmlSecTransformUriTypeSameDocument;
    if (xmlSecDSigCtxVerify(ctx.get(), signature) < 0 || ctx->status != xmlSecDSigStatusSucceeded) return false;
    // What was signed must be infCFe, by its Id, and nothing else.
    if (xmlSecPtrListGetSize(&ctx->signedInfoReferences) != 1) return false;
    auto *reference = static_cast<xmlSecDSigReferenceCtxPtr>(xmlSecPtrListGetItem(&ctx->signedInfoReferences, 0));
    return reference && reference->uri && "#" + id == reinterpret_cast<const char *>(reference->uri);
}

}  // namespace

DocumentCheck DocumentChecker::check(std::string_view bytes) {
    DocumentCheck out;
    XmlDoc doc(xmlCtxtReadMemory(state_->parser.get(), bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NODICT));
    if (!doc) {
        const xmlError *error = xmlCtxtGetLastError(state_->parser.get());
        out.xml_error = error && error->message ? error->message : "";
        while (!out.xml_error.empty() && (out.xml_error.back() == '\n' || out.xml_error.back() == ' '))
            out.xml_error.pop_back();
        if (out.xml_error.empty()) out.xml_error = "XML malformado";
        if (error) out.xml_error += " (linha " + std::to_string(error->line) + ")";
        return out;
    }
    out.facts = facts_of(doc.get());
    if (!out.facts) return out;
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    xmlNodePtr inf = child(root, "infCFe");
    xmlNodePtr signature = nullptr;
    for (xmlNodePtr n = root->children; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE && xmlSecCheckNodeName(n, xmlSecNodeSignature, xmlSecDSigNs)) signature = n;
    if (!signature) {
        out.signature_error = "sem assinatura (Signature)";
        return out;
    }
    if (out.facts->id.empty()) {
        out.signature_error = "infCFe sem Id";
        return out;
    }
    // Only infCFe's Id is an ID: no other element can stand in for it.
    if (!xmlHasProp(inf, name_of("Id")) ||
        !xmlAddID(nullptr, doc.get(), name_of(out.facts->id.c_str()), xmlHasProp(inf, name_of("Id")))) {
        out.signature_error = "o Id de infCFe não pôde ser registrado";
        return out;
    }
    const std::optional<std::string> carried = carried_certificate(signature);
    Certificate *certificate = carried ? certificate_of(state_->certificates, *carried) : nullptr;
    if (!certificate) {
        out.signature_error = "a assinatura não traz um (e só um) certificado X509 legível";
        return out;
    }
    if (!signature_holds(certificate->key.get(), signature, out.facts->id)) {
        out.signature_error =
            "assinatura inválida: o conteúdo de infCFe ou a assinatura não confere com o "
            "certificado do documento";
        return out;
    }
    out.signature = Signature::Valid;
    if (state_->anchors && !chains(state_->anchors.get(), *certificate, out.facts->date, emission_time(*out.facts))) {
        out.signature = Signature::Untrusted;
        out.signature_error = "o certificado do documento não leva a uma AC de --ac (na data de emissão)";
    }
    return out;
}

}  // namespace ziduve::archive
