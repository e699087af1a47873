/*
 * Checks the sale document that a point of sale sends, completes it with the fields the device
 * fills, and signs it; cancellations are built here too. Constructing a SaleDocument parses and
 * checks the XML and keeps the amounts in cents, and issue then writes those stored amounts into
 * the same tree. A cancellation is instead read into a plain request and written as a new document
 * from that request and the sale it cancels. Both paths share fill_ide for the device's fields,
 * qr_text for the text signed for the QR code, and signed_document as the last step.
 */
#include "cfe.h"

#include <pugixml.hpp>

#include <cstdio>
#include <sstream>

#include "crypto.h"
#include "util.h"

namespace ziduve::emu {

namespace {

constexpr const char *LAYOUT_VERSION = "0.08";
constexpr const char *SOFTWARE_VERSION = "010000";
constexpr std::size_t MAX_ITEMS = 500;
constexpr std::size_t MAX_PAYMENTS = 10;
// The documents keep the point of sale's text as sent, whitespace-only
// text included ("<xCpl> </xCpl>").
constexpr unsigned PARSE_OPTIONS = pugi::parse_default | pugi::parse_ws_pcdata;
// Sizes of the layout's amounts: whole digits and decimals.
constexpr int AMOUNT_WHOLE = 13, AMOUNT_SCALE = 2;          // 13v2: values and totals
constexpr int QUANTITY_WHOLE = 11, QUANTITY_SCALE = 4;      // qCom 11v4
constexpr int UNIT_PRICE_WHOLE = 11, UNIT_PRICE_SCALE = 3;  // vUnCom 11v2-3
constexpr int64_t MAX_AMOUNT_CENTS = 999999999999999;       // 9999999999999.99

// A missing node or child reads as empty text in pugixml, so one test for empty covers an absent
// element and an empty one.
std::string text_of(const pugi::xml_node &node, const char *child) { return node.child(child).text().as_string(); }

std::string serialize(const pugi::xml_node &node) {
    std::ostringstream out;
    node.print(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}

// Raw format adds no indentation or line breaks, so the text that gets signed has only the
// whitespace the tree itself holds.
std::string serialize_document(const pugi::xml_document &doc) {
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return out.str();
}

// Takes out repeated elements too, and looks the name up afresh each time because a removed node's
// handle is no longer valid.
void remove_all(pugi::xml_node parent, const char *name) {
    while (pugi::xml_node n = parent.child(name)) parent.remove_child(n);
}

pugi::xml_node set_child(pugi::xml_node parent, const char *name, const std::string &value) {
    remove_all(parent, name);
    pugi::xml_node n = parent.append_child(name);
    n.text().set(value.c_str());
    return n;
}

std::string two_digits(int v) {
    char out[8];
    std::snprintf(out, sizeof out, "%02d", v);
    return out;
}

std::string six_digits(int v) {
    char out[16];
    std::snprintf(out, sizeof out, "%06d", v);
    return out;
}

std::string item_label(std::size_t n) { return "item " + std::to_string(n); }

// An optional amount with two decimals; false when present and malformed.
bool optional_cents(const pugi::xml_node &node, const char *name, int64_t &out) {
    // Set before the lookup, so an absent element counts as zero and the sums need no special case
    // for it.
    out = 0;
    const pugi::xml_node child = node.child(name);
    if (!child) return true;
    const auto v = parse_decimal(child.text().as_string(), AMOUNT_WHOLE, AMOUNT_SCALE);
    if (!v) return false;
    out = *v;
    return true;
}

// The whole document, signed over its infCFe.
std::string signed_document(pugi::xml_document &doc, const std::string &id, const SigningKeys &keys) {
    // A signature that came with the input must go first, or the result would carry it beside the
    // new one.
    remove_all(doc.document_element(), "Signature");
    return sign_document(serialize_document(doc), id, keys.private_key_pem, keys.certificate_pem);
}

std::string out_of_range(const std::string &field) {
    return field + " fora do tamanho do leiaute (13 inteiros e 2 decimais)";
}

// The ide fields that the device fills, in layout order, ahead of the
// point of sale's own; assinaturaQRCODE goes behind signAC.
void fill_ide(pugi::xml_node ide, const Emission &e, const std::string &qr_signature) {
    // Whatever the point of sale sent under these names is dropped, so each of them appears once
    // and with the device's value.
    for (const char *name :
         {"cUF", "cNF", "mod", "nserieSAT", "nCFe", "dEmi", "hEmi", "cDV", "tpAmb", "assinaturaQRCODE"})
        remove_all(ide, name);
    // The check digit is the key's last character, at index 43, so e.key must be the full 44
    // characters that access_key builds.
    const std::pair<const char *, std::string> fields[] = {
        {"cUF", two_digits(e.parts.uf)},      {"cNF", e.parts.random}, {"mod", "59"},    {"nserieSAT", e.parts.serial},
        {"nCFe", six_digits(e.parts.number)}, {"dEmi", e.date},        {"hEmi", e.time}, {"cDV", e.key.substr(43)},
        {"tpAmb", e.test ? "2" : "1"},
    };
    // Null on the first turn, so cUF goes to the front of ide; each later field goes right behind
    // the one before it. The list's order is therefore the order in the document, with the point
    // of sale's fields after tpAmb.
    pugi::xml_node after;
    for (const auto &[name, value] : fields) {
        pugi::xml_node n = after ? ide.insert_child_after(name, after) : ide.prepend_child(name);
        n.text().set(value.c_str());
        after = n;
    }
    pugi::xml_node sign = ide.child("signAC");
    pugi::xml_node qr = sign ? ide.insert_child_after("assinaturaQRCODE", sign) : ide.append_child("assinaturaQRCODE");
    qr.text().set(qr_signature.c_str());
}

// Date and time are joined without a separator, and a sale without a buyer keeps its empty place,
// giving "||" between the total and signAC.
std::string qr_text(const Emission &e, const std::string &total, const std::string &buyer, const std::string &sign_ac) {
    return e.key + "|" + e.date + e.time + "|" + total + "|" + buyer + "|" + sign_ac;
}

}  // namespace

// Weights run 2 to 9 from the rightmost digit and then start again at 2. For "12" the sum is 2*2 +
// 1*3 = 7, so the digit is 11 - 7 = 4. Remainders 0 and 1 would give 11 and 10, which are not
// single digits, so they become 0. The text must hold digits only, since nothing is checked here.
int mod11_check_digit(std::string_view digits) {
    int sum = 0, weight = 2;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        sum += (*it - '0') * weight;
        weight = weight == 9 ? 2 : weight + 1;
    }
    const int remainder = sum % 11;
    return remainder < 2 ? 0 : 11 - remainder;
}

// Fixed widths make the key: 2 (state) + 4 + 14 + 2 ("59") + 9 + 6 + 6 = 43 digits, then the check
// digit over all of them. The text parts of KeyParts must arrive already padded to their widths,
// as only uf and number are padded here.
std::string access_key(const KeyParts &p) {
    std::string key = two_digits(p.uf) + p.yymm + p.cnpj + "59" + p.serial + six_digits(p.number) + p.random;
    key += char('0' + mod11_check_digit(key));
    return key;
}

int64_t item_product_cents(int64_t quantity, int64_t unit_price, bool truncate) {
    // 10^-4 times 10^-3 is 10^-7: five places behind the cent.
    constexpr unsigned __int128 beyond = 100000;
    const unsigned __int128 exact = static_cast<unsigned __int128>(quantity) * static_cast<uint64_t>(unit_price);
    unsigned __int128 cents = exact / beyond;
    const unsigned __int128 rest = exact % beyond;
    // Without truncation an exact half goes to the even cent: 1.5000 x 0.010 is 1.5 cents and
    // gives 2, while 2.5000 x 0.010 is 2.5 cents and also gives 2. With truncation the rest is
    // dropped, so the first would give 1.
    if (!truncate && (rest > beyond / 2 || (rest == beyond / 2 && cents % 2 == 1))) ++cents;
    // Both factors are within their sizes: at most about 10^22, so the
    // cents fit in 63 bits.
    return static_cast<int64_t>(cents);
}

// A failure does not throw but leaves its reason in error_. The amounts that issue writes come
// from check, so issue is only for a document that passed it.
SaleDocument::SaleDocument(std::string_view xml) : doc_(std::make_unique<pugi::xml_document>()) {
    const pugi::xml_parse_result parsed = doc_->load_buffer(xml.data(), xml.size(), PARSE_OPTIONS);
    if (!parsed) {
        error_ = std::string("XML mal formado: ") + parsed.description() + " na posição " +
                 std::to_string(parsed.offset);
        return;
    }
    // The signature is made over what the signing parser reads: it must
    // take the document too (it wants UTF-8 and XML characters only).
    if (const std::string problem = xml_problem(xml); !problem.empty()) {
        error_ = "XML mal formado: " + problem;
        return;
    }
    check();
}

SaleDocument::~SaleDocument() = default;

// Stops at the first problem. The members are filled along the way, so after a failure they may
// hold the values of only part of the document.
bool SaleDocument::check() {
    auto fail = [this](std::string why) {
        error_ = std::move(why);
        return false;
    };
    const pugi::xml_node root = doc_->document_element();
    if (std::string_view(root.name()) != "CFe") return fail("elemento raiz não é CFe");
    const pugi::xml_node inf = root.child("infCFe");
    if (!inf) return fail("grupo infCFe ausente");
    if (!inf.attribute("versaoDadosEnt")) return fail("atributo versaoDadosEnt ausente");
    for (const char *group : {"ide", "emit", "dest", "total", "pgto"})
        if (!inf.child(group)) return fail(std::string("grupo ") + group + " ausente");

    const pugi::xml_node ide = inf.child("ide");
    ac_cnpj_ = text_of(ide, "CNPJ");
    sign_ac_ = text_of(ide, "signAC");
    if (ac_cnpj_.size() != 14 || !all_digits(ac_cnpj_)) return fail("CNPJ da software house inválido");
    if (sign_ac_.empty()) return fail("signAC ausente");
    const std::string register_number = text_of(ide, "numeroCaixa");
    if (register_number.size() != 3 || !all_digits(register_number)) return fail("numeroCaixa inválido");

    const pugi::xml_node emit = inf.child("emit");
    emitter_cnpj_ = text_of(emit, "CNPJ");
    if (emitter_cnpj_.size() != 14 || !all_digits(emitter_cnpj_)) return fail("CNPJ do emitente inválido");
    if (text_of(emit, "IE").empty()) return fail("IE do emitente ausente");

    const pugi::xml_node dest = inf.child("dest");
    const std::string cpf = text_of(dest, "CPF"), cnpj = text_of(dest, "CNPJ");
    // The dest group is required but may be empty: the buyer is then unnamed and buyer_id_ stays
    // empty. One of CPF and CNPJ may be given, not both.
    if (!cpf.empty() && !cnpj.empty()) return fail("destinatário com CPF e CNPJ");
    if (!cpf.empty() && (cpf.size() != 11 || !all_digits(cpf))) return fail("CPF do destinatário inválido");
    if (!cnpj.empty() && (cnpj.size() != 14 || !all_digits(cnpj))) return fail("CNPJ do destinatário inválido");
    buyer_id_ = cpf.empty() ? cnpj : cpf;

    std::size_t n = 0;
    for (pugi::xml_node det = inf.child("det"); det; det = det.next_sibling("det")) {
        ++n;
        const std::string label = item_label(n);
        if (n > MAX_ITEMS) return fail("mais de 500 itens");
        // Compared as text, so the numbering must be exactly 1, 2, 3 in document order; "01" is
        // refused.
        if (det.attribute("nItem").as_string() != std::to_string(n)) return fail("nItem fora de sequência no " + label);
        const pugi::xml_node prod = det.child("prod");
        if (!prod) return fail("grupo prod ausente no " + label);
        if (!det.child("imposto")) return fail("grupo imposto ausente no " + label);
        for (const char *field : {"cProd", "xProd", "CFOP", "uCom"})
            if (text_of(prod, field).empty()) return fail(std::string(field) + " ausente no " + label);
        const auto quantity = parse_decimal(text_of(prod, "qCom"), QUANTITY_WHOLE, QUANTITY_SCALE);
        // A zero quantity is refused here, whereas the unit price below may be zero.
        if (!quantity || *quantity == 0) return fail("qCom inválido ou fora do tamanho do leiaute (11v4) no " + label);
        const auto unit_price = parse_decimal(text_of(prod, "vUnCom"), UNIT_PRICE_WHOLE, UNIT_PRICE_SCALE);
        if (!unit_price) return fail("vUnCom inválido ou fora do tamanho do leiaute (11v3) no " + label);
        // An absent indRegra means "A", rounding to the nearest cent; "T" truncates. An element
        // that is present but empty is refused.
        const std::string rule = prod.child("indRegra") ? text_of(prod, "indRegra") : "A";
        if (rule != "A" && rule != "T") return fail("indRegra inválido no " + label);

        ItemValues item;
        item.product_cents = item_product_cents(*quantity, *unit_price, rule == "T");
        if (item.product_cents > MAX_AMOUNT_CENTS) return fail(out_of_range("vProd do " + label));
        // The product value is optional in the input, but when given it must equal the computed
        // one to the cent, so it has to follow the same indRegra rule.
        if (prod.child("vProd")) {
            const auto given = parse_decimal(text_of(prod, "vProd"), AMOUNT_WHOLE, AMOUNT_SCALE);
            if (!given || *given != item.product_cents)
                return fail("vProd do " + label + " difere de qCom x vUnCom (" + format_cents(item.product_cents) +
                            ")");
        }
        if (!optional_cents(prod, "vDesc", item.discount_cents))
            return fail("vDesc inválido ou fora do tamanho do leiaute no " + label);
        if (!optional_cents(prod, "vOutro", item.other_cents))
            return fail("vOutro inválido ou fora do tamanho do leiaute no " + label);
        // Each term is below 10^15 and there are at most 500 items: no sum
        // below comes near 2^63.
        item.item_cents = item.product_cents - item.discount_cents + item.other_cents;
        // Only the net value is tested, so a discount above the product value passes when vOutro
        // covers it: 1.00 - 1.20 + 0.30 leaves 0.10.
        if (item.item_cents < 0) return fail("desconto maior que o valor do " + label);
        if (item.item_cents > MAX_AMOUNT_CENTS) return fail(out_of_range("vItem do " + label));
        product_sum_ += item.product_cents;
        discount_sum_ += item.discount_cents;
        other_sum_ += item.other_cents;
        items_.push_back(item);
    }
    if (n == 0) return fail("nenhum item (det) no CF-e");

    int64_t subtotal_discount = 0, subtotal_surcharge = 0;
    // When either group is missing this is a null node, and both optional_cents calls below then
    // give 0.
    const pugi::xml_node adjust = inf.child("total").child("DescAcrEntr");
    if (!optional_cents(adjust, "vDescSubtot", subtotal_discount))
        return fail("vDescSubtot inválido ou fora do tamanho do leiaute");
    if (!optional_cents(adjust, "vAcresSubtot", subtotal_surcharge))
        return fail("vAcresSubtot inválido ou fora do tamanho do leiaute");
    // Presence decides, not the amount: the two together are refused even when one of them is
    // 0.00.
    if (adjust.child("vDescSubtot") && adjust.child("vAcresSubtot"))
        return fail("desconto e acréscimo sobre o subtotal no mesmo CF-e");
    // With products of 10.00, item discounts of 1.00, other charges of 0.50 and a subtotal
    // discount of 0.50, the total is 9.00.
    total_cents_ = product_sum_ - discount_sum_ + other_sum_ - subtotal_discount + subtotal_surcharge;
    // Items that each fit the layout can still add up to more than it allows, so the sums are
    // tested again.
    for (const auto &[name, sum] : {std::pair{"vProd", product_sum_}, {"vDesc", discount_sum_}, {"vOutro", other_sum_}})
        if (sum > MAX_AMOUNT_CENTS) return fail(out_of_range(std::string(name) + " do total (ICMSTot)"));
    if (total_cents_ < 0) return fail("desconto sobre o subtotal maior que o total");
    if (total_cents_ > MAX_AMOUNT_CENTS) return fail(out_of_range("vCFe"));

    std::size_t payments = 0;
    for (pugi::xml_node mp = inf.child("pgto").child("MP"); mp; mp = mp.next_sibling("MP")) {
        ++payments;
        if (payments > MAX_PAYMENTS) return fail("mais de 10 meios de pagamento");
        const std::string method = text_of(mp, "cMP");
        if (method.size() != 2 || !all_digits(method)) return fail("cMP inválido");
        const auto amount = parse_decimal(text_of(mp, "vMP"), AMOUNT_WHOLE, AMOUNT_SCALE);
        if (!amount) return fail("vMP inválido ou fora do tamanho do leiaute");
        // At most ten amounts below 10^15 are added, far from the limit of 64 bits.
        paid_cents_ += *amount;
    }
    if (payments == 0) return fail("nenhum meio de pagamento (MP)");
    if (change_cents() > MAX_AMOUNT_CENTS) return fail(out_of_range("vTroco"));
    if (paid_cents_ < total_cents_)
        return fail("valor pago (" + format_cents(paid_cents_) + ") menor que o total do CF-e (" +
                    format_cents(total_cents_) + ")");
    return true;
}

// Edits the parsed tree in place. The QR signature is made first because fill_ide places it in
// ide, and the document is signed last because its signature must cover every field written
// before.
std::string SaleDocument::issue(const Emission &e, const SigningKeys &keys, std::string &qr_signature) {
    pugi::xml_node root = doc_->document_element();
    pugi::xml_node inf = root.child("infCFe");
    const std::string id = "CFe" + e.key;
    // Copied out before the loop below removes all attributes; they are then added again in a
    // fixed order, with anything else the sender put there left out.
    const std::string data_version = inf.attribute("versaoDadosEnt").as_string();
    while (pugi::xml_attribute a = inf.first_attribute()) inf.remove_attribute(a);
    inf.append_attribute("Id") = id.c_str();
    inf.append_attribute("versao") = LAYOUT_VERSION;
    inf.append_attribute("versaoDadosEnt") = data_version.c_str();
    inf.append_attribute("versaoSB") = SOFTWARE_VERSION;

    const std::string total = format_cents(total_cents_);
    qr_signature = sign_sha256(keys.private_key_pem, qr_text(e, total, buyer_id_, sign_ac_));
    fill_ide(inf.child("ide"), e, qr_signature);

    // Items are matched to det elements by position alone, which holds because check stored one
    // entry for each det in the same order.
    std::size_t i = 0;
    for (pugi::xml_node det = inf.child("det"); det; det = det.next_sibling("det"), ++i) {
        pugi::xml_node prod = det.child("prod");
        remove_all(prod, "vProd");
        remove_all(prod, "vItem");
        prod.insert_child_after("vProd", prod.child("vUnCom"))
            .text()
            .set(format_cents(items_[i].product_cents).c_str());
        // Ends on the last name in this list that is present, so vItem follows the optional
        // fields: behind vDesc when there is no vOutro, and directly behind vProd when there are
        // none.
        pugi::xml_node anchor = prod.child("vProd");
        for (const char *name : {"indRegra", "vDesc", "vOutro"})
            if (pugi::xml_node n = prod.child(name)) anchor = n;
        prod.insert_child_after("vItem", anchor).text().set(format_cents(items_[i].item_cents).c_str());
    }

    pugi::xml_node totals = inf.child("total");
    remove_all(totals, "ICMSTot");
    remove_all(totals, "vCFe");
    // Each call puts its element at the front, hence the reverse order: ICMSTot ends up first,
    // vCFe second, and a DescAcrEntr that was sent follows them.
    totals.prepend_child("vCFe").text().set(total.c_str());
    pugi::xml_node icms = totals.prepend_child("ICMSTot");
    const std::pair<const char *, int64_t> sums[] = {
        {"vICMS", 0},   {"vProd", product_sum_}, {"vDesc", discount_sum_}, {"vPIS", 0},
        {"vCOFINS", 0}, {"vPISST", 0},           {"vCOFINSST", 0},         {"vOutro", other_sum_},
    };
    for (const auto &[name, cents] : sums) icms.append_child(name).text().set(format_cents(cents).c_str());

    // Replaces any vTroco that was sent and puts the computed one behind the payments.
    set_child(inf.child("pgto"), "vTroco", format_cents(change_cents()));

    return signed_document(*doc_, id, keys);
}

std::string SaleDocument::emitter_xml() const {
    return serialize(doc_->document_element().child("infCFe").child("emit"));
}

std::string SaleDocument::buyer_xml() const {
    return serialize(doc_->document_element().child("infCFe").child("dest"));
}

// Errors come back in out.error, and the other fields may be filled even then, so the caller must
// look at error first.
CancellationRequest parse_cancellation(std::string_view xml) {
    CancellationRequest out;
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), PARSE_OPTIONS);
    if (!parsed) {
        out.error = std::string("XML mal formado: ") + parsed.description();
        return out;
    }
    const pugi::xml_node root = doc.document_element();
    if (std::string_view(root.name()) != "CFeCanc") {
        out.error = "elemento raiz não é CFeCanc";
        return out;
    }
    const pugi::xml_node inf = root.child("infCFe");
    out.canceled_key = inf.attribute("chCanc").as_string();
    const pugi::xml_node ide = inf.child("ide");
    out.ac_cnpj = text_of(ide, "CNPJ");
    out.sign_ac = text_of(ide, "signAC");
    out.cash_register = text_of(ide, "numeroCaixa");
    // The missing group is tested first, since it also leaves chCanc empty and would otherwise be
    // reported as a bad key. A valid chCanc is "CFe" and 44 digits, 47 characters in all.
    if (!inf) out.error = "grupo infCFe ausente";
    else if (out.canceled_key.size() != 47 || out.canceled_key.compare(0, 3, "CFe") != 0 ||
             !all_digits(std::string_view(out.canceled_key).substr(3)))
        out.error = "chCanc inválido";
    else if (out.ac_cnpj.size() != 14 || !all_digits(out.ac_cnpj)) out.error = "CNPJ da software house inválido";
    else if (out.sign_ac.empty()) out.error = "signAC ausente";
    else if (out.cash_register.size() != 3 || !all_digits(out.cash_register)) out.error = "numeroCaixa inválido";
    return out;
}

std::string cancellation_document(const CancellationRequest &request, const CanceledSale &sale, const Emission &e,
                                  const SigningKeys &keys, std::string &qr_signature) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("CFeCanc");
    pugi::xml_node inf = root.append_child("infCFe");
    const std::string id = "CFe" + e.key;
    inf.append_attribute("Id") = id.c_str();
    // The cancelled key is taken from sale, and request.canceled_key is not read here, so the
    // caller must pass the sale that the request names.
    inf.append_attribute("chCanc") = ("CFe" + sale.key).c_str();
    inf.append_attribute("versao") = LAYOUT_VERSION;
    // These two are the cancelled sale's date and time; the cancellation's own go into ide through
    // fill_ide.
    inf.append_child("dEmi").text().set(sale.date.c_str());
    inf.append_child("hEmi").text().set(sale.time.c_str());

    pugi::xml_node ide = inf.append_child("ide");
    ide.append_child("CNPJ").text().set(request.ac_cnpj.c_str());
    ide.append_child("signAC").text().set(request.sign_ac.c_str());
    ide.append_child("numeroCaixa").text().set(request.cash_register.c_str());
    std::string buyer;
    pugi::xml_document parts;
    // The emit and dest groups stand side by side without a common root, which pugixml accepts
    // only as a fragment.
    if (parts.load_string((sale.emitter_xml + sale.buyer_xml).c_str(), PARSE_OPTIONS | pugi::parse_fragment)) {
        for (pugi::xml_node n : parts.children()) inf.append_copy(n);
        const pugi::xml_node dest = parts.child("dest");
        buyer = dest.child("CPF") ? text_of(dest, "CPF") : text_of(dest, "CNPJ");
    }
    // Keeps both groups in the document, empty if need be, when the sale's text did not supply
    // them.
    if (!inf.child("emit")) inf.append_child("emit");
    if (!inf.child("dest")) inf.append_child("dest");
    qr_signature = sign_sha256(keys.private_key_pem, qr_text(e, sale.total, buyer, request.sign_ac));
    // Comes after signAC was added to ide, so that the QR signature lands between signAC and
    // numeroCaixa instead of at the end.
    fill_ide(ide, e, qr_signature);
    inf.append_child("total").append_child("vCFe").text().set(sale.total.c_str());
    inf.append_child("infAdic");

    return signed_document(doc, id, keys);
}

}  // namespace ziduve::emu
