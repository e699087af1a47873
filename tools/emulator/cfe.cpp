#include "cfe.h"

#include <pugixml.hpp>

#include <cstdio>
#include <sstream>

#include "util.h"

namespace ziduve::emu {

namespace {

constexpr const char *LAYOUT_VERSION = "0.08";
constexpr const char *SOFTWARE_VERSION = "010000";
constexpr std::size_t MAX_ITEMS = 500;
constexpr std::size_t MAX_PAYMENTS = 10;

std::string text_of(const pugi::xml_node &node, const char *child) {
    return node.child(child).text().as_string();
}

std::string serialize(const pugi::xml_node &node) {
    std::ostringstream out;
    node.print(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}

std::string serialize_document(const pugi::xml_document &doc) {
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return out.str();
}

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
    out = 0;
    const pugi::xml_node child = node.child(name);
    if (!child) return true;
    const auto v = parse_decimal(child.text().as_string(), 2);
    if (!v) return false;
    out = *v;
    return true;
}

// The signature group behind a signed element, in the xmldsig shape.
void append_signature(pugi::xml_node root, const std::string &reference, const std::string &signed_xml) {
    remove_all(root, "Signature");
    pugi::xml_node sig = root.append_child("Signature");
    sig.append_attribute("xmlns") = "http://www.w3.org/2000/09/xmldsig#";
    pugi::xml_node info = sig.append_child("SignedInfo");
    info.append_child("CanonicalizationMethod").append_attribute("Algorithm") =
        "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
    info.append_child("SignatureMethod").append_attribute("Algorithm") =
        "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
    pugi::xml_node ref = info.append_child("Reference");
    ref.append_attribute("URI") = ("#" + reference).c_str();
    pugi::xml_node transforms = ref.append_child("Transforms");
    transforms.append_child("Transform").append_attribute("Algorithm") =
        "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
    transforms.append_child("Transform").append_attribute("Algorithm") =
        "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
    ref.append_child("DigestMethod").append_attribute("Algorithm") = "http://www.w3.org/2001/04/xmlenc#sha256";
    const Sha256Digest digest = sha256(signed_xml);
    const std::string digest_b64 =
        base64_encode(std::string_view(reinterpret_cast<const char *>(digest.data()), digest.size()));
    ref.append_child("DigestValue").text().set(digest_b64.c_str());
    sig.append_child("SignatureValue").text().set(pseudo_signature("assinatura:" + signed_xml).c_str());
    sig.append_child("KeyInfo")
        .append_child("X509Data")
        .append_child("X509Certificate")
        .text()
        .set(pseudo_signature("certificado:" + reference).c_str());
}

// The ide fields that the device fills, in layout order, ahead of the
// point of sale's own; assinaturaQRCODE goes behind signAC.
void fill_ide(pugi::xml_node ide, const Emission &e, const std::string &qr_signature) {
    for (const char *name : {"cUF", "cNF", "mod", "nserieSAT", "nCFe", "dEmi", "hEmi", "cDV", "tpAmb",
                             "assinaturaQRCODE"})
        remove_all(ide, name);
    const std::pair<const char *, std::string> fields[] = {
        {"cUF", two_digits(e.parts.uf)},
        {"cNF", e.parts.random},
        {"mod", "59"},
        {"nserieSAT", e.parts.serial},
        {"nCFe", six_digits(e.parts.number)},
        {"dEmi", e.date},
        {"hEmi", e.time},
        {"cDV", e.key.substr(43)},
        {"tpAmb", e.test ? "2" : "1"},
    };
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

std::string qr_text(const Emission &e, const std::string &total, const std::string &buyer, const std::string &sign_ac) {
    return e.key + "|" + e.date + e.time + "|" + total + "|" + buyer + "|" + sign_ac;
}

}  // namespace

int mod11_check_digit(std::string_view digits) {
    int sum = 0, weight = 2;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        sum += (*it - '0') * weight;
        weight = weight == 9 ? 2 : weight + 1;
    }
    const int remainder = sum % 11;
    return remainder < 2 ? 0 : 11 - remainder;
}

std::string access_key(const KeyParts &p) {
    std::string key = two_digits(p.uf) + p.yymm + p.cnpj + "59" + p.serial + six_digits(p.number) + p.random;
    key += char('0' + mod11_check_digit(key));
    return key;
}

std::string pseudo_signature(std::string_view text) {
    std::string bytes;
    Sha256Digest block = sha256(text);
    while (bytes.size() < 256) {
        bytes.append(reinterpret_cast<const char *>(block.data()), block.size());
        block = sha256(std::string_view(reinterpret_cast<const char *>(block.data()), block.size()));
    }
    return base64_encode(bytes);
}

SaleDocument::SaleDocument(std::string_view xml) : doc_(std::make_unique<pugi::xml_document>()) {
    const pugi::xml_parse_result parsed = doc_->load_buffer(xml.data(), xml.size());
    if (!parsed) {
        error_ = std::string("XML mal formado: ") + parsed.description() + " na posição " +
                 std::to_string(parsed.offset);
        return;
    }
    check();
}

SaleDocument::~SaleDocument() = default;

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
    if (!cpf.empty() && !cnpj.empty()) return fail("destinatário com CPF e CNPJ");
    if (!cpf.empty() && (cpf.size() != 11 || !all_digits(cpf))) return fail("CPF do destinatário inválido");
    if (!cnpj.empty() && (cnpj.size() != 14 || !all_digits(cnpj))) return fail("CNPJ do destinatário inválido");
    buyer_id_ = cpf.empty() ? cnpj : cpf;

    std::size_t n = 0;
    for (pugi::xml_node det = inf.child("det"); det; det = det.next_sibling("det")) {
        ++n;
        const std::string label = item_label(n);
        if (n > MAX_ITEMS) return fail("mais de 500 itens");
        if (det.attribute("nItem").as_string() != std::to_string(n)) return fail("nItem fora de sequência no " + label);
        const pugi::xml_node prod = det.child("prod");
        if (!prod) return fail("grupo prod ausente no " + label);
        if (!det.child("imposto")) return fail("grupo imposto ausente no " + label);
        for (const char *field : {"cProd", "xProd", "CFOP", "uCom"})
            if (text_of(prod, field).empty()) return fail(std::string(field) + " ausente no " + label);
        const auto quantity = parse_decimal(text_of(prod, "qCom"), 4);
        if (!quantity || *quantity == 0) return fail("qCom inválido no " + label);
        const auto unit_price = parse_decimal(text_of(prod, "vUnCom"), 3);
        if (!unit_price) return fail("vUnCom inválido no " + label);
        const std::string rule = prod.child("indRegra") ? text_of(prod, "indRegra") : "A";
        if (rule != "A" && rule != "T") return fail("indRegra inválido no " + label);

        // qCom has 4 decimals and vUnCom 3: the product is in 10^-7, cents
        // are 10^-2. Rounding (A) or truncation (T) as the item asks.
        const unsigned __int128 exact = static_cast<unsigned __int128>(*quantity) * static_cast<uint64_t>(*unit_price);
        unsigned __int128 cents = exact / 100000;
        if (rule == "A" && exact % 100000 >= 50000) ++cents;
        if (cents > static_cast<unsigned __int128>(INT64_MAX / 4)) return fail("valor do " + label + " fora do limite");
        ItemValues item;
        item.product_cents = static_cast<int64_t>(cents);
        if (prod.child("vProd")) {
            const auto given = parse_decimal(text_of(prod, "vProd"), 2);
            if (!given || *given != item.product_cents)
                return fail("vProd do " + label + " difere de qCom x vUnCom (" + format_cents(item.product_cents) + ")");
        }
        if (!optional_cents(prod, "vDesc", item.discount_cents)) return fail("vDesc inválido no " + label);
        if (!optional_cents(prod, "vOutro", item.other_cents)) return fail("vOutro inválido no " + label);
        item.item_cents = item.product_cents - item.discount_cents + item.other_cents;
        if (item.item_cents < 0) return fail("desconto maior que o valor do " + label);
        product_sum_ += item.product_cents;
        discount_sum_ += item.discount_cents;
        other_sum_ += item.other_cents;
        items_.push_back(item);
    }
    if (n == 0) return fail("nenhum item (det) no CF-e");

    int64_t subtotal_discount = 0, subtotal_surcharge = 0;
    const pugi::xml_node adjust = inf.child("total").child("DescAcrEntr");
    if (!optional_cents(adjust, "vDescSubtot", subtotal_discount)) return fail("vDescSubtot inválido");
    if (!optional_cents(adjust, "vAcresSubtot", subtotal_surcharge)) return fail("vAcresSubtot inválido");
    if (adjust.child("vDescSubtot") && adjust.child("vAcresSubtot"))
        return fail("desconto e acréscimo sobre o subtotal no mesmo CF-e");
    total_cents_ = product_sum_ - discount_sum_ + other_sum_ - subtotal_discount + subtotal_surcharge;
    if (total_cents_ < 0) return fail("desconto sobre o subtotal maior que o total");

    std::size_t payments = 0;
    for (pugi::xml_node mp = inf.child("pgto").child("MP"); mp; mp = mp.next_sibling("MP")) {
        ++payments;
        if (payments > MAX_PAYMENTS) return fail("mais de 10 meios de pagamento");
        const std::string method = text_of(mp, "cMP");
        if (method.size() != 2 || !all_digits(method)) return fail("cMP inválido");
        const auto amount = parse_decimal(text_of(mp, "vMP"), 2);
        if (!amount) return fail("vMP inválido");
        paid_cents_ += *amount;
    }
    if (payments == 0) return fail("nenhum meio de pagamento (MP)");
    if (paid_cents_ < total_cents_)
        return fail("valor pago (" + format_cents(paid_cents_) + ") menor que o total do CF-e (" +
                    format_cents(total_cents_) + ")");
    return true;
}

std::string SaleDocument::issue(const Emission &e, std::string &qr_signature) {
    pugi::xml_node root = doc_->document_element();
    pugi::xml_node inf = root.child("infCFe");
    const std::string id = "CFe" + e.key;
    const std::string data_version = inf.attribute("versaoDadosEnt").as_string();
    while (pugi::xml_attribute a = inf.first_attribute()) inf.remove_attribute(a);
    inf.append_attribute("Id") = id.c_str();
    inf.append_attribute("versao") = LAYOUT_VERSION;
    inf.append_attribute("versaoDadosEnt") = data_version.c_str();
    inf.append_attribute("versaoSB") = SOFTWARE_VERSION;

    const std::string total = format_cents(total_cents_);
    qr_signature = pseudo_signature(qr_text(e, total, buyer_id_, sign_ac_));
    fill_ide(inf.child("ide"), e, qr_signature);

    std::size_t i = 0;
    for (pugi::xml_node det = inf.child("det"); det; det = det.next_sibling("det"), ++i) {
        pugi::xml_node prod = det.child("prod");
        remove_all(prod, "vProd");
        remove_all(prod, "vItem");
        prod.insert_child_after("vProd", prod.child("vUnCom")).text().set(format_cents(items_[i].product_cents).c_str());
        pugi::xml_node anchor = prod.child("vProd");
        for (const char *name : {"indRegra", "vDesc", "vOutro"})
            if (pugi::xml_node n = prod.child(name)) anchor = n;
        prod.insert_child_after("vItem", anchor).text().set(format_cents(items_[i].item_cents).c_str());
    }

    pugi::xml_node totals = inf.child("total");
    remove_all(totals, "ICMSTot");
    remove_all(totals, "vCFe");
    totals.prepend_child("vCFe").text().set(total.c_str());
    pugi::xml_node icms = totals.prepend_child("ICMSTot");
    const std::pair<const char *, int64_t> sums[] = {
        {"vICMS", 0}, {"vProd", product_sum_}, {"vDesc", discount_sum_}, {"vPIS", 0},
        {"vCOFINS", 0}, {"vPISST", 0}, {"vCOFINSST", 0}, {"vOutro", other_sum_},
    };
    for (const auto &[name, cents] : sums) icms.append_child(name).text().set(format_cents(cents).c_str());

    set_child(inf.child("pgto"), "vTroco", format_cents(change_cents()));

    append_signature(root, id, serialize(inf));
    return serialize_document(*doc_);
}

std::string SaleDocument::emitter_xml() const {
    return serialize(doc_->document_element().child("infCFe").child("emit"));
}

std::string SaleDocument::buyer_xml() const {
    return serialize(doc_->document_element().child("infCFe").child("dest"));
}

CancellationRequest parse_cancellation(std::string_view xml) {
    CancellationRequest out;
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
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
    if (!inf)
        out.error = "grupo infCFe ausente";
    else if (out.canceled_key.size() != 47 || out.canceled_key.compare(0, 3, "CFe") != 0 ||
             !all_digits(std::string_view(out.canceled_key).substr(3)))
        out.error = "chCanc inválido";
    else if (out.ac_cnpj.size() != 14 || !all_digits(out.ac_cnpj))
        out.error = "CNPJ da software house inválido";
    else if (out.sign_ac.empty())
        out.error = "signAC ausente";
    else if (out.cash_register.size() != 3 || !all_digits(out.cash_register))
        out.error = "numeroCaixa inválido";
    return out;
}

std::string cancellation_document(const CancellationRequest &request, const CanceledSale &sale,
                                  const Emission &e, std::string &qr_signature) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("CFeCanc");
    pugi::xml_node inf = root.append_child("infCFe");
    const std::string id = "CFe" + e.key;
    inf.append_attribute("Id") = id.c_str();
    inf.append_attribute("chCanc") = ("CFe" + sale.key).c_str();
    inf.append_attribute("versao") = LAYOUT_VERSION;
    inf.append_child("dEmi").text().set(sale.date.c_str());
    inf.append_child("hEmi").text().set(sale.time.c_str());

    pugi::xml_node ide = inf.append_child("ide");
    ide.append_child("CNPJ").text().set(request.ac_cnpj.c_str());
    ide.append_child("signAC").text().set(request.sign_ac.c_str());
    ide.append_child("numeroCaixa").text().set(request.cash_register.c_str());
    std::string buyer;
    pugi::xml_document parts;
    if (parts.load_string((sale.emitter_xml + sale.buyer_xml).c_str(), pugi::parse_default | pugi::parse_fragment)) {
        for (pugi::xml_node n : parts.children()) inf.append_copy(n);
        const pugi::xml_node dest = parts.child("dest");
        buyer = dest.child("CPF") ? text_of(dest, "CPF") : text_of(dest, "CNPJ");
    }
    if (!inf.child("emit")) inf.append_child("emit");
    if (!inf.child("dest")) inf.append_child("dest");
    qr_signature = pseudo_signature(qr_text(e, sale.total, buyer, request.sign_ac));
    fill_ide(ide, e, qr_signature);
    inf.append_child("total").append_child("vCFe").text().set(sale.total.c_str());
    inf.append_child("infAdic");

    append_signature(root, id, serialize(inf));
    return serialize_document(doc);
}

}  // namespace ziduve::emu
