// The reading of a CF-e's fields and the checks of its key: the same on
// every system, over the system's XML reader (parsed_document.h).
#include "cfe_document.h"

#include "cfe_layout.h"
#include "parsed_document.h"

namespace ziduve::archive {

namespace {

// Turns a parsed CF-e into DocumentFacts and holds its access key against those fields. facts_of
// reads through ParsedDocument by element path, so the same code serves each XML reader, and takes
// the key out of the Id with key_of_id. key_problems then needs only the facts, recomputing the
// last digit with key_check_digit. value_cents stands apart, turning an amount's text into cents;
// no function keeps state between calls.
std::string key_of_id(const std::string &id) {
    return id.size() == 47 && id.compare(0, 3, "CFe") == 0 && all_digits(std::string_view(id).substr(3), 44)
               ? id.substr(3)
               : std::string();
}

}  // namespace

std::optional<DocumentFacts> facts_of(const ParsedDocument &doc) {
    DocumentFacts f;
    const std::string root = doc.root_name();
    if (root == "CFeCanc") f.cancellation = true;
    else if (root != "CFe") return std::nullopt;
    // The right root without infCFe gives no facts either; a field missing further down only
    // leaves its text empty.
    if (!doc.has({"infCFe"})) return std::nullopt;
    f.id = doc.attribute({"infCFe"}, "Id");
    f.key = key_of_id(f.id);
    f.uf = doc.text({"infCFe", "ide", "cUF"});
    f.random = doc.text({"infCFe", "ide", "cNF"});
    f.model = doc.text({"infCFe", "ide", "mod"});
    f.serial = doc.text({"infCFe", "ide", "nserieSAT"});
    f.number_text = doc.text({"infCFe", "ide", "nCFe"});
    // The digit test comes first because std::stol throws on text that is not a number; otherwise
    // number stays -1.
    if (all_digits(f.number_text, 6)) f.number = std::stol(f.number_text);
    f.date = doc.text({"infCFe", "ide", "dEmi"});
    f.time = doc.text({"infCFe", "ide", "hEmi"});
    f.check_digit = doc.text({"infCFe", "ide", "cDV"});
    f.test = doc.text({"infCFe", "ide", "tpAmb"}) == "2";
    f.emitter_cnpj = doc.text({"infCFe", "emit", "CNPJ"});
    f.total = doc.text({"infCFe", "total", "vCFe"});
    if (f.cancellation) f.cancelled_key = key_of_id(doc.attribute({"infCFe"}, "chCanc"));
    return f;
}

// "12" gives 2*2 + 1*3 = 7, so the digit is 11 - 7 = 4. A remainder of 1 would give 10, which is
// not one digit.
int key_check_digit(std::string_view digits) {
    int sum = 0, weight = 2;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        sum += (*it - '0') * weight;
        weight = weight == 9 ? 2 : weight + 1;
    }
    const int rest = sum % 11;
    return rest < 2 ? 0 : 11 - rest;
}

long long value_cents(std::string_view text) {
    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view cents = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    // Thirteen whole digits at most keep the result, once multiplied by 100, well inside a long
    // long.
    if (whole.empty() || whole.size() > 13 || cents.size() > 2 || !all_digits(whole, whole.size()) ||
        !all_digits(cents, cents.size()))
        return 0;
    long long out = 0;
    for (const char c : whole) out = out * 10 + (c - '0');
    out *= 100;
    // A single decimal counts as tenths: "7.5" gives 700 + 50 = 750.
    if (cents.size() >= 1) out += (cents[0] - '0') * 10;
    if (cents.size() == 2) out += cents[1] - '0';
    return out;
}

std::vector<std::string> key_problems(const DocumentFacts &f) {
    std::vector<std::string> out;
    // Returns at once, since the checks below index into all 44 digits.
    if (f.key.empty()) {
        out.push_back("o Id de infCFe (" + f.id + ") não é CFe seguido dos 44 dígitos da chave");
        return out;
    }
    const std::string_view k = f.key;
    if (key_check_digit(k.substr(0, 43)) != k[43] - '0') out.push_back("o dígito verificador da chave não confere");
    if (f.check_digit != k.substr(43, 1)) out.push_back("cDV (" + f.check_digit + ") difere do dígito da chave");
    auto agree = [&](std::size_t at, std::size_t size, std::string_view value, const char *field) {
        if (k.substr(at, size) != value)
            out.push_back(std::string(field) + " (" + std::string(value) + ") difere da chave (" +
                          std::string(k.substr(at, size)) + ")");
    };
    agree(0, 2, f.uf, "cUF");
    // The key holds year and month as AAMM: 20240315 is compared as 2403.
    agree(2, 4, f.date.size() == 8 ? std::string_view(f.date).substr(2, 4) : std::string_view(f.date),
          "o ano e mês de dEmi");
    agree(6, 14, f.emitter_cnpj, "o CNPJ do emitente");
    agree(20, 2, f.model, "o modelo (mod)");
    // Checked apart from the key, which may agree with a mod other than 59.
    if (f.model != "59") out.push_back("o modelo (mod) é " + f.model + ", não 59");
    agree(22, 9, f.serial, "nserieSAT");
    agree(31, 6, f.number_text, "nCFe");
    agree(37, 6, f.random, "cNF");
    return out;
}

}  // namespace ziduve::archive
