/*
 * Makes and reads RSA keys, certificate requests and certificates with libcrypto, and puts
 * enveloped signatures on XML documents with libxml2 and xmlsec. Keys and certificates pass
 * between the functions as PEM text: an operation parses its input anew, works on library objects
 * held by owning pointers and returns a string, so no key object outlives a call. The XML
 * functions go through a one-time xmlsec initialisation, and signing also takes a mutex. A key
 * operation that cannot go on throws CryptoError, whereas an unsuitable certificate text or
 * malformed Base64 comes back as nullopt.
 */
#include "crypto.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <xmlsec/base64.h>
#include <xmlsec/crypto.h>
#include <xmlsec/templates.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <ctime>
#include <memory>
#include <mutex>

namespace ziduve::emu {

namespace {

// The free function is a template argument, so the deleter carries no state. unique_ptr does not
// call it for a null pointer.
template <typename T, void (*Free)(T *)>
struct Deleter {
    void operator()(T *p) const { Free(p); }
};
template <typename T, void (*Free)(T *)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

// BIO_free returns an int, while Deleter takes functions that return void; hence this wrapper.
void free_bio(BIO *b) { BIO_free(b); }
using Bio = Owned<BIO, free_bio>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;
using Request = Owned<X509_REQ, X509_REQ_free>;
using MdContext = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using XmlDoc = Owned<xmlDoc, xmlFreeDoc>;
using DsigContext = Owned<xmlSecDSigCtx, xmlSecDSigCtxDestroy>;

[[noreturn]] void fail(const std::string &what) { throw CryptoError(what); }

Bio memory_bio() {
    Bio b(BIO_new(BIO_s_mem()));
    if (!b) fail("BIO_new");
    return b;
}

// Copies the text out, because the memory belongs to the BIO and goes away with it. An empty BIO
// gives an empty string.
std::string bio_text(BIO *b) {
    char *data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// The BIO reads pem in place, so the string has to stay alive while it is parsed. The result is
// never null: text without a readable key throws.
Key load_key(const std::string &pem) {
    Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Key key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) fail("the device's private key cannot be read");
    return key;
}

// Does not throw, unlike load_key: a null result lets certificate_for_key answer nullopt and
// certificate_info raise its own error.
Cert load_certificate(std::string_view pem) {
    Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

// C=BR, O, the taxpayer's CNPJ and the serial number.
void fill_subject(X509_NAME *name, const DeviceIdentity &who) {
    const std::string common = who.cnpj + ":" + who.serial;
    const std::pair<const char *, std::string> parts[] = {
        {"C", "BR"}, {"O", "SAT-CF-e"}, {"OU", "CNPJ " + who.cnpj}, {"serialNumber", who.serial}, {"CN", common}};
    // Position -1 with set 0 appends each entry as a component of its own, so the order of the
    // table is the order of the subject. Length -1 makes OpenSSL measure the C string.
    for (const auto &[field, value] : parts)
        if (!X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char *>(value.c_str()), -1, -1, 0))
            fail(std::string("subject field ") + field);
}

// The day is the UTC one: 23:30 UTC stays on its date even where the local date differs. A missing
// or unreadable time gives an empty string.
std::string day_of(const ASN1_TIME *t) {
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
    char out[16];
    std::strftime(out, sizeof out, "%Y%m%d", &tm);
    return out;
}

// Writes the parsed certificate out again, so the PEM has one form whether it came as PEM or as
// DER. The two dates are borrowed from cert and not freed here.
CertificateInfo info_of(X509 *cert) {
    Bio out = memory_bio();
    if (!PEM_write_bio_X509(out.get(), cert)) fail("PEM_write_bio_X509");
    return CertificateInfo{bio_text(out.get()), day_of(X509_get0_notBefore(cert)), day_of(X509_get0_notAfter(cert))};
}

// '=' is left out on purpose: base64_decode counts the padding separately and expects none before
// it.
bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// xmlsec and its crypto engine, once per process.
void init_xmlsec() {
    static std::once_flag once;
    // Concurrent first callers wait here until the set-up is done. If it throws, the flag stays
    // unset and the next call tries again.
    std::call_once(once, [] {
        xmlInitParser();
        if (xmlSecInit() < 0 || xmlSecCheckVersion() != 1 || xmlSecCryptoAppInit(nullptr) < 0 || xmlSecCryptoInit() < 0)
            fail("xmlsec cannot be initialised");
        // One line per Base64 value (xmlsec wants a line size, so one far
        // beyond any value) and no line breaks between the signature's
        // elements, as SAT documents are written.
        xmlSecBase64SetDefaultLineSize(1 << 20);
        xmlSecSetDefaultLineFeed(reinterpret_cast<const xmlChar *>(""));
    });
}

}  // namespace

// The PEM is written without a cipher, which is why load_key can read it back with no passphrase.
std::string generate_private_key() {
    Key key(EVP_RSA_gen(2048));
    if (!key) fail("RSA key generation");
    Bio out = memory_bio();
    if (!PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        fail("PEM_write_bio_PrivateKey");
    return bio_text(out.get());
}

std::string certificate_request(const std::string &private_key_pem, const DeviceIdentity &who) {
    const Key key = load_key(private_key_pem);
    Request req(X509_REQ_new());
    // Version numbers count from zero in the encoding: 0 is v1 of PKCS#10.
    if (!req || !X509_REQ_set_version(req.get(), 0)) fail("X509_REQ_new");
    fill_subject(X509_REQ_get_subject_name(req.get()), who);
    // Signing comes last because the signature covers the subject and the public key set before
    // it.
    if (!X509_REQ_set_pubkey(req.get(), key.get()) || !X509_REQ_sign(req.get(), key.get(), EVP_sha256()))
        fail("signing the certificate request");
    Bio out = memory_bio();
    if (!PEM_write_bio_X509_REQ(out.get(), req.get())) fail("PEM_write_bio_X509_REQ");
    return bio_text(out.get());
}

std::string self_signed_certificate(const std::string &private_key_pem, const DeviceIdentity &who, int days) {
    const Key key = load_key(private_key_pem);
    Cert cert(X509_new());
    // 2 is the encoded value of X.509 v3.
    if (!cert || !X509_set_version(cert.get(), 2)) fail("X509_new");
    // The bytes are read as one big-endian number, so the mask acts on the top bit: a first byte
    // of 0xF3 becomes 0x73, and the serial number stays below 2^63.
    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1) fail("RAND_bytes");
    serial[0] &= 0x7F;  // a positive serial number
    Owned<BIGNUM, BN_free> number(BN_bin2bn(serial, sizeof serial, nullptr));
    if (!number || !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get()))) fail("serial number");
    X509_NAME *name = X509_get_subject_name(cert.get());
    fill_subject(name, who);
    // Issuer and subject are the same name, as self-signing requires. The chain stops at the first
    // failure and signs last, over the fields set before. For 1825 days the end is 157680000
    // seconds from now.
    if (!X509_set_issuer_name(cert.get(), name) || !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400) ||
        !X509_set_pubkey(cert.get(), key.get()) || !X509_sign(cert.get(), key.get(), EVP_sha256()))
        fail("signing the certificate");
    return info_of(cert.get()).pem;
}

std::optional<CertificateInfo> certificate_for_key(std::string_view text, const std::string &private_key_pem) {
    Cert cert;
    if (text.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos) {
        cert = load_certificate(text);
    } else {
        // base64_decode takes no blanks or line breaks, so they are removed first.
        std::string compact;
        for (const char c : text)
            if (c != '\r' && c != '\n' && c != ' ' && c != '\t') compact += c;
        const auto der = base64_decode(compact);
        if (!der || der->empty()) return std::nullopt;
        const auto *p = reinterpret_cast<const unsigned char *>(der->data());
        cert.reset(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
        // d2i_X509 moves p past the bytes it consumed. If p is not at the end, something follows
        // the certificate and the whole text is refused.
        if (cert && p != reinterpret_cast<const unsigned char *>(der->data()) + der->size()) cert.reset();
    }
    if (!cert) return std::nullopt;
    // An unreadable device key throws instead of giving nullopt: that is a failure of the device,
    // not of the text handed in.
    const Key key = load_key(private_key_pem);
    const EVP_PKEY *public_key = X509_get0_pubkey(cert.get());
    if (!public_key || EVP_PKEY_eq(public_key, key.get()) != 1) return std::nullopt;
    return info_of(cert.get());
}

CertificateInfo certificate_info(const std::string &certificate_pem) {
    Cert cert = load_certificate(certificate_pem);
    if (!cert) fail("the device's certificate cannot be read");
    return info_of(cert.get());
}

// Runs EVP_DigestSign twice, first without a buffer to learn the size, then to sign. An RSA-2048
// signature has 256 bytes, which makes 344 Base64 characters.
std::string sign_sha256(const std::string &private_key_pem, std::string_view bytes) {
    const Key key = load_key(private_key_pem);
    MdContext ctx(EVP_MD_CTX_new());
    std::size_t size = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char *>(bytes.data()),
                       bytes.size()) != 1)
        fail("RSA-SHA256 signature");
    std::string signature(size, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &size,
                       reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()) != 1)
        fail("RSA-SHA256 signature");
    signature.resize(size);
    return base64_encode(signature);
}

// Parses the text, adds a signature template as the root's last child, lets xmlsec fill it in, and
// serialises the tree. The id is given without '#'.
std::string sign_document(std::string_view xml, const std::string &id, const std::string &private_key_pem,
                          const std::string &certificate_pem) {
    init_xmlsec();
    // Emulators of one process may sign at once; a signature takes a few
    // milliseconds, so one at a time costs nothing.
    static std::mutex signing;
    std::lock_guard lock(signing);
    // libxml2 keeps whitespace-only text as it is by default.
    XmlDoc doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8",
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) fail("the document to sign is not XML");
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    if (!root) fail("the document to sign is empty");
    const xmlChar *id_attributes[] = {reinterpret_cast<const xmlChar *>("Id"), nullptr};
    // Registers the Id attributes as XML IDs. No DTD declares them, and without this the "#id"
    // reference would not resolve.
    xmlSecAddIDs(doc.get(), root, id_attributes);

    const std::string uri = "#" + id;
    xmlNodePtr signature = xmlSecTmplSignatureCreate(doc.get(), xmlSecTransformInclC14NId, xmlSecTransformRsaSha256Id,
                                                     nullptr);
    if (!signature) fail("signature template");
    // From here the tree owns the template, and a later failure frees it together with doc.
    xmlAddChild(root, signature);
    xmlNodePtr reference = xmlSecTmplSignatureAddReference(signature, xmlSecTransformSha256Id, nullptr,
                                                           reinterpret_cast<const xmlChar *>(uri.c_str()), nullptr);
    xmlNodePtr key_info = xmlSecTmplSignatureEnsureKeyInfo(signature, nullptr);
    xmlNodePtr x509 = key_info ? xmlSecTmplKeyInfoAddX509Data(key_info) : nullptr;
    // Transforms run in the order added: the signature is taken out first, then the rest is
    // canonicalised and hashed. The X509 certificate node is a placeholder that signing fills.
    if (!reference || !xmlSecTmplReferenceAddTransform(reference, xmlSecTransformEnvelopedId) ||
        !xmlSecTmplReferenceAddTransform(reference, xmlSecTransformInclC14NId) || !x509 ||
        !xmlSecTmplX509DataAddCertificate(x509))
        fail("signature template");

    DsigContext ctx(xmlSecDSigCtxCreate(nullptr));
    if (!ctx) fail("xmlSecDSigCtxCreate");
    // The context owns signKey and destroys it. The certificate is attached to this key, which is
    // where xmlsec finds it for KeyInfo.
    ctx->signKey = xmlSecCryptoAppKeyLoadMemory(reinterpret_cast<const xmlSecByte *>(private_key_pem.data()),
                                                static_cast<xmlSecSize>(private_key_pem.size()), xmlSecKeyDataFormatPem,
                                                nullptr, nullptr, nullptr);
    if (!ctx->signKey ||
        xmlSecCryptoAppKeyCertLoadMemory(ctx->signKey, reinterpret_cast<const xmlSecByte *>(certificate_pem.data()),
                                         static_cast<xmlSecSize>(certificate_pem.size()), xmlSecKeyDataFormatPem) < 0)
        fail("the device's key or certificate cannot be loaded for signing");
    if (xmlSecDSigCtxSign(ctx.get(), signature) < 0) fail("signing the document");

    Owned<xmlBuffer, xmlBufferFree> buffer(xmlBufferCreate());
    xmlSaveCtxtPtr save = buffer ? xmlSaveToBuffer(buffer.get(), "UTF-8", XML_SAVE_NO_DECL | XML_SAVE_AS_XML) : nullptr;
    if (!save) fail("xmlSaveToBuffer");
    const long saved = xmlSaveDoc(save, doc.get());
    // Closing flushes the output, so the buffer may be read only after this.
    xmlSaveClose(save);
    if (saved < 0) fail("serialising the signed document");
    std::string out(reinterpret_cast<const char *>(xmlBufferContent(buffer.get())),
                    static_cast<std::size_t>(xmlBufferLength(buffer.get())));
    // The saver ends the document with a line break of its own.
    if (!out.empty() && out.back() == '\n' && (xml.empty() || xml.back() != '\n')) out.pop_back();
    return out;
}

// Parses with the same options as sign_document, so text accepted here parses there too.
std::string xml_problem(std::string_view xml) {
    init_xmlsec();
    // Clears the thread's last error, so that one left by an earlier parse is not reported.
    xmlResetLastError();
    XmlDoc doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8",
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (doc) return {};
    const xmlError *error = xmlGetLastError();
    std::string why = error && error->message ? error->message : "XML mal formado";
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return error ? why + " (linha " + std::to_string(error->line) + ")" : why;
}

// Returns the 32 raw bytes, which may include zeros; to_hex makes them printable.
std::string sha256(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) fail("SHA-256");
    return std::string(reinterpret_cast<const char *>(digest), size);
}

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (const char c : bytes) {
        // A plain char may be negative and would then index outside the table. As unsigned, 0xE9
        // gives 'e' and '9'.
        const auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    // Four characters for every three bytes or part of them, plus one for the NUL that
    // EVP_EncodeBlock writes. Four bytes reserve 9 and keep 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // EVP_DecodeBlock takes surrounding blanks and stray padding too: only
    // the strict form reaches it.
    if (text.size() % 4) return std::nullopt;
    // Counts at most two '='. A third is then met by the loop below and refused as a character
    // outside the alphabet.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    for (std::size_t i = 0; i + padding < text.size(); ++i)
        if (!is_base64_char(text[i])) return std::nullopt;
    if (text.empty()) return std::string();
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    // EVP_DecodeBlock counts padding as zero bytes, so n is the full three per group. "QQ==" gives
    // 3, and cutting the padding of 2 leaves the single byte "A".
    if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
    out.resize(out.size() - padding);
    return out;
}

}  // namespace ziduve::emu
