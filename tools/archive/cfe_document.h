// One CF-e document read: the fields that name and number it, and the
// checks that need only the document itself (well formed, the XML-DSig
// signature of infCFe, the access key against the content). The fields
// and the key's checks are cfe_document.cpp's; the XML reading and the
// signature check are the system's: libxml2 and xmlsec on Linux
// (cfe_document_libxml.cpp), XmlLite on Windows, where signatures are not
// checked (cfe_document_xmllite.cpp).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ziduve::archive {

// What a sale (root CFe) or a cancellation (root CFeCanc) says of itself.
// Texts are as written in the document (empty when absent).
struct DocumentFacts {
    bool cancellation = false;
    std::string id;             // infCFe's Id, "CFe" + 44 digits as written
    std::string key;            // the 44 digits of the Id; empty when it holds no key
    std::string uf;             // ide/cUF
    std::string random;         // ide/cNF
    std::string model;          // ide/mod
    std::string serial;         // ide/nserieSAT
    std::string number_text;    // ide/nCFe
    long number = -1;           // nCFe; -1 when not six digits
    std::string date;           // ide/dEmi, AAAAMMDD: the document's own emission
    std::string time;           // ide/hEmi, HHMMSS
    std::string check_digit;    // ide/cDV
    std::string emitter_cnpj;   // emit/CNPJ
    std::string total;          // total/vCFe
    std::string cancelled_key;  // a cancellation's chCanc, 44 digits; empty otherwise
    bool test = false;          // ide/tpAmb 2: an end-to-end test's document, not fiscal
};

// A value as vCFe writes it ("75.00") in cents; 0 for anything else.
long long value_cents(std::string_view text);

// The fields of a CF-e (no signature check); nullopt when the bytes are
// not well-formed XML or the root is neither CFe nor CFeCanc.
std::optional<DocumentFacts> read_facts(std::string_view bytes);

// The check digit of the 43 digits in front of it: weights 2 to 9 from the
// right, repeating; 11 less the sum's remainder by 11, 0 for 0 and 1.
int key_check_digit(std::string_view digits43);

// What is wrong with the key against the content, one Portuguese phrase
// each (empty: the key agrees).
std::vector<std::string> key_problems(const DocumentFacts &facts);

// Valid: it holds (and, with trust anchors, chains to them); Invalid: it
// does not hold, or is missing; Untrusted: it holds but does not chain to
// the anchors; NotChecked: this system cannot check it (Windows), which is
// never a pass: signature_error says so and where to check it.
enum class Signature { Valid, Invalid, Untrusted, NotChecked };

struct DocumentCheck {
    std::string xml_error;               // empty when well formed
    std::optional<DocumentFacts> facts;  // set when it is a CF-e
    Signature signature = Signature::Invalid;
    std::string signature_error;  // why, in Portuguese, when not Valid
};

// Checks documents one at a time with parser and signature state of its
// own: one per thread, never shared.
class DocumentChecker {
public:
    // `trust_anchors`: a PEM file of certificates each document's signing
    // certificate must chain to (at its emission time); empty: the
    // signature is checked against the certificate the document carries.
    // std::runtime_error when the anchors cannot be loaded, and on a system
    // that does not check signatures (Windows) whenever anchors are given.
    explicit DocumentChecker(const std::filesystem::path &trust_anchors = {});
    ~DocumentChecker();
    DocumentChecker(const DocumentChecker &) = delete;
    DocumentChecker &operator=(const DocumentChecker &) = delete;

    DocumentCheck check(std::string_view bytes);

    // Whether this system checks signatures at all (false on Windows:
    // every signature found is NotChecked).
    static bool checks_signatures();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace ziduve::archive
