// The emulated device's answers, over its pseudo-terminal, field by field.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <cmath>
#include <ctime>

#include "device_fixture.h"
#include "util.h"

using namespace sat_test;

namespace {

// Local time, to match the year and month in an access key: December 2026 gives 2612.
std::string yymm_now() { return ziduve::emu::local_format(std::time(nullptr), "%y%m"); }

// Rounds instead of casting, because the product can fall just short of a whole number: 4.35 * 100
// is 434.99999999999994 in a double, which a cast would cut to 434. Empty text makes std::stod
// throw, so callers pass "0" as the default for a missing element.
int64_t cents(const char *text) { return std::llround(std::stod(text) * 100); }

// Item values and the receipt's total computed from the sale document
// alone, in floating point, with the item's rounding rule.
struct ExpectedTotals {
    std::vector<int64_t> items;
    int64_t total = 0;
};

// The second opinion on the device's arithmetic: it shares no code with the emulator's sums.
// Elements the document lacks need no check, since pugixml gives null nodes whose text falls back
// to the default.
ExpectedTotals expected_totals(const std::string &document) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(document.c_str()));
    const pugi::xml_node inf = doc.child("CFe").child("infCFe");
    ExpectedTotals out;
    for (pugi::xml_node det : inf.children("det")) {
        const pugi::xml_node prod = det.child("prod");
        // Quantity times price in cents, not yet rounded.
        const double gross = prod.child("qCom").text().as_double() * prod.child("vUnCom").text().as_double() * 100;
        const bool truncate = std::string(prod.child("indRegra").text().as_string()) == "T";
        // The 1e-6 makes up for binary error: 0.29 * 100 comes out as 28.999999999999996, and its
        // plain floor would be 28. Without T an exact half goes up, 12.5 to 13, so this suits
        // documents with no half cent that must go to the even side, such as the 0.125 in the
        // rounding test below.
        const auto product = static_cast<int64_t>(truncate ? std::floor(gross + 1e-6) : std::floor(gross + 0.5 + 1e-6));
        const int64_t item = product - cents(prod.child("vDesc").text().as_string("0")) +
                             cents(prod.child("vOutro").text().as_string("0"));
        out.items.push_back(item);
        out.total += item;
    }
    // The adjustments for the whole receipt change the total alone; the item values stay as
    // computed above.
    const pugi::xml_node adjust = inf.child("total").child("DescAcrEntr");
    out.total -= cents(adjust.child("vDescSubtot").text().as_string("0"));
    out.total += cents(adjust.child("vAcresSubtot").text().as_string("0"));
    return out;
}

// Writes cents as the device prints amounts: 7500 becomes 75.00 and 5 becomes 0.05. The amount
// must not be negative, as the remainder would then carry a sign of its own.
std::string money(int64_t c) {
    char out[32];
    std::snprintf(out, sizeof out, "%lld.%02lld", static_cast<long long>(c / 100), static_cast<long long>(c % 100));
    return out;
}

// The parts of an access key, checked against what the device must put there.
void expect_key(const std::string &key, int number) {
    // Stops here on a wrong length, because the substr() calls and key[43] below count on 44
    // characters. An ASSERT leaves just this helper; the calling test goes on.
    ASSERT_EQ(key.size(), 44u) << key;
    EXPECT_EQ(key.substr(0, 2), "35");
    EXPECT_EQ(key.substr(2, 4), yymm_now());
    EXPECT_EQ(key.substr(6, 14), TAXPAYER);
    EXPECT_EQ(key.substr(20, 2), "59");
    EXPECT_EQ(key.substr(22, 9), SERIAL);
    char n[8];
    std::snprintf(n, sizeof n, "%06d", number);
    // Positions 37 to 42 are not compared on their own; they count only through the check digit,
    // which is computed over the first 43.
    EXPECT_EQ(key.substr(31, 6), n);
    EXPECT_EQ(key[43] - '0', key_check_digit(key.substr(0, 43))) << key;
}

// Replaces the first occurrence only. Text that is not found fails the test, so a changed sample
// cannot quietly turn a case into the unmodified document. It is an EXPECT because ASSERT cannot
// be used in a function that returns a value.
std::string with_replaced(std::string text, const std::string &from, const std::string &to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Numbers are kept as text so that the document carries exactly the decimals a case writes. An
// empty discount leaves vDesc out.
struct Item {
    std::string quantity, unit_price, rule, discount = "";
};

// A sale of the sample's taxpayer with these items, paid with `paid`.
std::string sale_of(const std::vector<Item> &items, const std::string &paid, const std::string &extra = "") {
    // The pieces go in as they are, without escaping, so extra has to be finished markup; it
    // stands between dest and the first item.
    std::string out =
        "<CFe><infCFe versaoDadosEnt=\"0.08\"><ide><CNPJ>16716114000172</CNPJ><signAC>c2lnbkFD</signAC>"
        "<numeroCaixa>001</numeroCaixa></ide><emit><CNPJ>" +
        std::string(TAXPAYER) + "</CNPJ><IE>111111111111</IE></emit><dest/>" + extra;
    int n = 0;
    for (const Item &i : items) {
        // Items are numbered from 1 in the order given, which lets a test match the issued items
        // to its cases by position.
        out += "<det nItem=\"" + std::to_string(++n) +
               "\"><prod><cProd>1</cProd><xProd>X</xProd><CFOP>5102</CFOP>"
               "<uCom>UN</uCom><qCom>" +
               i.quantity + "</qCom><vUnCom>" + i.unit_price + "</vUnCom><indRegra>" + i.rule + "</indRegra>" +
               (i.discount.empty() ? "" : "<vDesc>" + i.discount + "</vDesc>") + "</prod><imposto/></det>";
    }
    return out + "<total/><pgto><MP><cMP>01</cMP><vMP>" + paid + "</vMP></MP></pgto></infCFe></CFe>";
}

}  // namespace

TEST_F(ActiveSat, ItemValuesRoundAsTheRuleSaysAndWhitespaceStays) {
    // indRegra A rounds as ABNT NBR 5891 (a 5 with nothing behind it goes
    // to the even cent), T truncates; the product has 7 decimals.
    const struct {
        Item item;
        const char *value;
    } cases[] = {
        {{"1.0000", "0.125", "A"}, "0.12"}, {{"1.0000", "0.135", "A"}, "0.14"},
        {{"1.0000", "0.135", "T"}, "0.13"}, {{"3.0000", "0.335", "A"}, "1.00"},
        {{"3.0000", "0.345", "A"}, "1.04"}, {{"0.3333", "3.000", "A"}, "1.00"},
        {{"0.3333", "3.000", "T"}, "0.99"}, {{"1.0001", "0.125", "A"}, "0.13"},
        {{"0.0001", "0.001", "A"}, "0.00"}, {{"99999999999.9999", "0.001", "T"}, "99999999.99"},
    };
    std::vector<Item> items;
    for (const auto &c : cases) items.push_back(c.item);
    // One element holds a single space and one a newline with a tab, the two kinds of blank text
    // that must come back untouched.
    const std::string delivery =
        "<entrega><xLgr>Rua A</xLgr><nro>1</nro><xCpl> </xCpl><xBairro>\n\t</xBairro></entrega>";
    // The payment has to cover the total of 100000004.54, or the sale would be refused before any
    // value could be read.
    const SaleReply r = decode_sale(ask(sale_request(1, CODE, sale_of(items, "200000000.00", delivery))));
    ASSERT_EQ(r.head.at(1), "06000") << r.head.back();
    pugi::xml_document issued;
    ASSERT_TRUE(issued.load_string(r.xml.c_str()));
    std::size_t i = 0;
    for (pugi::xml_node det : issued.child("CFe").child("infCFe").children("det"))
        EXPECT_STREQ(det.child("prod").child("vItem").text().as_string(), cases[i++].value) << "item " << i;
    // Catches a receipt with items missing, for which the loop above would just end early.
    EXPECT_EQ(i, std::size(cases));
    // The nine small values add up to 4.55, and the last item brings 99999999.99.
    EXPECT_EQ(r.tail.at(3), "100000004.54") << "vCFe: the sum of the items";
    // Searches the raw text, since pugixml's default parsing drops text made of whitespace alone.
    EXPECT_NE(r.xml.find(delivery), std::string::npos) << "whitespace-only text is kept as sent";
}

TEST_F(ActiveSat, AmountsBeyondTheLayoutAreRefusedNamingTheField) {
    // In cents this is 2305843000000000000, which a signed 64-bit number holds, but eight of them
    // make 18446744000000000000, about twice its largest value. The refusal has to name the price
    // itself, not a sum that has wrapped round.
    const Item huge_price{"1.0000", "23058430000000000.00", "A"};
    // One such item fits the layout and two, at 18000000000000.00, do not, so the refusal must
    // come from the total and not from an item.
    const Item max_price{"100.0000", "90000000000.000", "A"};  // 9000000000000.00
    const struct {
        std::string document, field;
    } cases[] = {
        {sale_of(std::vector<Item>(8, huge_price), "1.00"), "vUnCom"},
        {sale_of({{"99999999999.9999", "99999999999.999", "A"}}, "1.00"), "vProd do item 1"},
        {sale_of({max_price, max_price}, "1.00"), "vProd do total"},
        {sale_of({{"1.0000", "1.00", "A", "100000000000000.00"}}, "1.00"), "vDesc"},
        {sale_of({{"1.0000", "1.00", "A"}}, "99999999999999.00"), "vMP"},
        {sale_of({{"1.0000", "1.00", "A"}}, "9999999999999.99"), ""},  // within the layout: issued
    };
    int session = 10;
    for (const auto &c : cases) {
        const SaleReply r = decode_sale(ask(sale_request(++session, CODE, c.document)));
        // An empty field marks the case that must be issued. Its payment of 9999999999999.99 has
        // 13 digits ahead of the point; the refused one before it has 14.
        if (c.field.empty()) {
            EXPECT_EQ(r.head.at(1), "06000");
            EXPECT_EQ(r.tail.at(3), "1.00");
            continue;
        }
        // Guards the indexes below; a success would have its last two fields empty.
        ASSERT_EQ(r.head.size(), 6u) << c.field;
        EXPECT_EQ(r.head[1], "06010") << c.field;
        EXPECT_EQ(r.head[4], "1999") << c.field;
        EXPECT_NE(r.head[5].find(c.field), std::string::npos) << c.field << ": " << r.head[5];
    }
}

TEST_F(NewSat, ConsultarSatAnswersInOperationAndEchoesTheSequence) {
    // Sent with send() and not exchange(), so that the sequence number is the test's choice and
    // can be looked for in the reply.
    client.send("000042|ConsultarSAT", 0x7F);
    const auto reply = client.read_frame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, 0x01);
    EXPECT_EQ(reply->seq, 0x7F);
    // Built by count, because a literal of zero bytes would end at the first one.
    EXPECT_EQ(reply->header.substr(2, 7), std::string(7, '\0'));
    EXPECT_TRUE(reply->checksum_ok);
    EXPECT_EQ(reply->body, "000042|08000|SAT em Operação||");

    // The same exchange as the emulator recorded it: frame, parsed fields and the reply it sent.
    const auto request = sat.wait_for_request(1, REPLY_WAIT);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->frame, request_frame(0x7F, "000042|ConsultarSAT"));
    EXPECT_EQ(request->seq, 0x7F);
    EXPECT_EQ(request->session, 42);
    EXPECT_EQ(request->command, "ConsultarSAT");
    EXPECT_EQ(request->text, "000042|ConsultarSAT");
    EXPECT_EQ(request->reply, reply->body);
}

// The steps build on one another: the device starts without a code, is activated once, then
// blocked and unblocked, with a status query after each change to show its effect.
TEST_F(NewSat, ActivationThenStatusBlockingAndUnblocking) {
    // The answer before activation is the same 10001 that a wrong code gets further down.
    EXPECT_EQ(fields(std::string("000001|ConsultarStatusOperacional|") + CODE)[1], "10001");

    const auto activated = fields(std::string("000002|AtivarSAT|1|") + CODE + "|" + TAXPAYER + "|35");
    ASSERT_EQ(activated.size(), 6u);
    EXPECT_EQ(activated[1], "04000");
    EXPECT_EQ(activated[2], "Ativado corretamente");
    // rfind() with position 0 is a test for a prefix. Text that is not valid Base64 becomes an
    // empty string and fails here instead of being dereferenced.
    EXPECT_EQ(base64_decode(activated[5]).value_or("").rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u)
        << "CSR: " << activated[5];
    EXPECT_EQ(fields(std::string("000003|AtivarSAT|1|") + CODE + "|" + TAXPAYER + "|35")[1], "04003");

    EXPECT_EQ(fields("000004|ConsultarStatusOperacional|outro-codigo")[1], "10001");
    const auto status = fields(std::string("000005|ConsultarStatusOperacional|") + CODE);
    // Five leading fields and 23 of status, so the last index is 27.
    ASSERT_EQ(status.size(), 5u + 23u);
    EXPECT_EQ(status[0], "000005");
    EXPECT_EQ(status[1], "10000");
    EXPECT_EQ(status[5], SERIAL);  // NSERIE
    EXPECT_EQ(status[6], "DHCP");  // TIPO_LAN
    // Only the eight characters of the date are compared, since the clock moves on between the
    // reply and this line.
    const std::string now = ziduve::emu::timestamp(std::time(nullptr));
    ASSERT_EQ(status[17].size(), 14u);  // DH_ATUAL
    EXPECT_EQ(status[17].substr(0, 8), now.substr(0, 8));
    EXPECT_EQ(status[25], now.substr(0, 8));  // CERT_EMISSAO
    EXPECT_EQ(status[27], "0");               // ESTADO_OPERACAO

    EXPECT_EQ(fields(std::string("000006|BloquearSAT|") + CODE)[1], "16000");
    // Blocking twice is refused with a code of its own, and the device stays blocked, as the next
    // query shows.
    EXPECT_EQ(fields(std::string("000007|BloquearSAT|") + CODE)[1], "16002");
    EXPECT_EQ(fields(std::string("000008|ConsultarStatusOperacional|") + CODE)[27], "1");
    EXPECT_EQ(fields(std::string("000009|DesbloquearSAT|") + CODE)[1], "17000");
    EXPECT_EQ(fields(std::string("000010|ConsultarStatusOperacional|") + CODE)[27], "0");
}

TEST_F(NewSat, SaleRefusalsFollowTheDeviceState) {
    const std::string sale = example("cfe-venda.xml");
    // Gives the code and the message as one text to compare. A reply of another shape gives "?",
    // so the comparison fails without reading past the fields.
    const auto refused = [&](int session, const std::string &code) {
        const SaleReply r = decode_sale(ask(sale_request(session, code, sale)));
        EXPECT_FALSE(r.compressed);
        return r.head.size() == 6 ? r.head[1] + " " + r.head[3] : std::string("?");
    };
    EXPECT_EQ(refused(1, CODE), "06002 SAT ainda não ativado");
    // Activation takes away the first reason for refusal, so that the wrong code is what the next
    // sale is refused for; blocking does the same for the last one.
    ASSERT_EQ(fields(std::string("000002|AtivarSAT|1|") + CODE + "|" + TAXPAYER + "|35")[1], "04000");
    EXPECT_EQ(refused(3, "errado"), "06001 Código de ativação inválido");
    ASSERT_EQ(fields(std::string("000004|BloquearSAT|") + CODE)[1], "16000");
    EXPECT_EQ(refused(5, CODE), "06006 SAT bloqueado pelo contribuinte");
}

// Checks one sale from three sides: the fields of the reply, the signed document inside it, and
// the request as the emulator recorded it. The totals are compared with expected_totals(), not
// with the device's own sums.
TEST_F(ActiveSat, SaleIssuesTheSignedReceiptWithComputedTotals) {
    const std::string document = example("cfe-venda.xml");
    const std::string body = ask(sale_request(101, CODE, document));
    const SaleReply r = decode_sale(body);
    ASSERT_EQ(r.head,
              (std::vector<std::string>{"000101", "06000", "0000", "Emitido com sucesso + conteúdo notas", "", ""}));
    ASSERT_TRUE(r.compressed);
    ASSERT_EQ(r.tail.size(), 6u);

    const ExpectedTotals expected = expected_totals(document);
    // Holds the helper itself to a known result, so that an error in it cannot agree with the same
    // error in the device.
    EXPECT_EQ(expected.total, 7500);  // the sample's own arithmetic, see its comment
    const std::string &stamp = r.tail[1], &query_key = r.tail[2];
    // The prefix CFe and the 44 digits of the key.
    ASSERT_EQ(query_key.size(), 47u);
    EXPECT_EQ(query_key.substr(0, 3), "CFe");
    const std::string key = query_key.substr(3);
    expect_key(key, 1);
    EXPECT_EQ(r.tail[3], money(expected.total));  // valorTotalCFe
    EXPECT_EQ(r.tail[4], "12345678909");          // CPFCNPJValue
    EXPECT_FALSE(r.tail[5].empty());              // assinaturaQRCODE

    pugi::xml_document signed_cfe;
    ASSERT_TRUE(signed_cfe.load_string(r.xml.c_str())) << r.xml.substr(0, 200);
    const pugi::xml_node inf = signed_cfe.child("CFe").child("infCFe");
    EXPECT_EQ(std::string(inf.attribute("Id").as_string()), query_key);
    const pugi::xml_node ide = inf.child("ide");
    EXPECT_STREQ(ide.child("nCFe").text().as_string(), "000001");
    EXPECT_STREQ(ide.child("nserieSAT").text().as_string(), SERIAL);
    // The last digit of the key, at position 43, appears once more on its own.
    EXPECT_EQ(std::string(ide.child("cDV").text().as_string()), key.substr(43));
    // Date and time are two elements in the document and one run of digits in the reply.
    EXPECT_EQ(std::string(ide.child("dEmi").text().as_string()) + ide.child("hEmi").text().as_string(), stamp);
    EXPECT_EQ(std::string(ide.child("assinaturaQRCODE").text().as_string()), r.tail[5]);
    std::size_t i = 0;
    for (pugi::xml_node det : inf.children("det")) {
        // Stops before the index below could pass the end when the receipt has too many items; the
        // count after the loop catches too few.
        ASSERT_LT(i, expected.items.size());
        EXPECT_EQ(det.child("prod").child("vItem").text().as_string(), money(expected.items[i])) << "item " << i + 1;
        ++i;
    }
    EXPECT_EQ(i, expected.items.size());
    EXPECT_EQ(inf.child("total").child("vCFe").text().as_string(), money(expected.total));
    EXPECT_STREQ(inf.child("pgto").child("vTroco").text().as_string(), "5.00");
    // Shows that a signature value is there; it is not verified here.
    EXPECT_TRUE(signed_cfe.child("CFe").child("Signature").child("SignatureValue"));

    const auto request = sat.wait_for_request(1, REPLY_WAIT);
    ASSERT_TRUE(request);
    // The text ends right behind the separator: the document travels in the compressed part and is
    // recorded as sale_document, so args holds the code alone.
    EXPECT_EQ(request->text, std::string("000101|EnviarDadosVenda|") + CODE + "|");
    EXPECT_EQ(request->args, (std::vector<std::string>{CODE}));
    EXPECT_EQ(request->sale_document, document);

    // The next receipt takes the next number.
    expect_key(decode_sale(ask(sale_request(102, CODE, document))).tail.at(2).substr(3), 2);
}

TEST_F(ActiveSat, InvalidSalesAreRefusedWithTheReasonAndUseNoNumber) {
    const std::string sale = example("cfe-venda.xml");
    // The two positions enclose all the items, so that the "no items" case can cut them out and
    // leave the rest intact.
    const auto first_det = sale.find("<det nItem=\"1\">");
    const auto end_dets = sale.find("<total>");
    // Apart from the one cut short, each case makes a single change to the valid sample, so the
    // reason in the reply can be put down to it.
    const struct {
        std::string name, document, reason;
    } cases[] = {
        {"cut short", sale.substr(0, sale.size() / 2), "XML mal formado"},
        {"no items", sale.substr(0, first_det) + sale.substr(end_dets), "nenhum item"},
        {"short payment", with_replaced(sale, "<vMP>50.00</vMP>", "<vMP>10.00</vMP>"), "valor pago"},
        {"wrong vProd", with_replaced(sale, "<vUnCom>4.50</vUnCom>", "<vUnCom>4.50</vUnCom><vProd>26.00</vProd>"),
         "vProd"},
        {"other emitter", with_replaced(sale, "<CNPJ>11222333000181</CNPJ>", "<CNPJ>16716114000172</CNPJ>"),
         "CNPJ do emitente"},
        {"other root", with_replaced(with_replaced(sale, "<CFe>", "<NFe>"), "</CFe>", "</NFe>"), "raiz"},
        {"not UTF-8", with_replaced(sale, "Maria da Silva", "Maria da Silv\xE1"), "UTF-8"},
    };
    int session = 200;
    // Beyond 1.500 KB the size alone refuses it.
    const std::string oversized = with_replaced(sale, "<xNome>Maria da Silva</xNome>",
                                                "<xNome>" + std::string(1536000, 'M') + "</xNome>");
    // The name alone is 1536000 bytes, 1500 times 1024, and the rest of the document takes it over
    // the limit. The counter has just moved from 200 to 201, which is the session in the expected
    // text.
    EXPECT_EQ(ask(sale_request(++session, CODE, oversized)),
              "000201|06005|0000|Tamanho do CF-e-SAT superior a 1.500KB||");
    for (const auto &c : cases) {
        const SaleReply r = decode_sale(ask(sale_request(++session, CODE, c.document)));
        ASSERT_EQ(r.head.size(), 6u) << c.name;
        EXPECT_EQ(r.head[1], "06010") << c.name;
        EXPECT_EQ(r.head[3], "Erro de validação do conteúdo") << c.name;
        EXPECT_EQ(r.head[4], "1999") << c.name;
        // Looks for a part of the message, so its wording may change around the word that names
        // the cause.
        EXPECT_NE(r.head[5].find(c.reason), std::string::npos) << c.name << ": " << r.head[5];
        EXPECT_FALSE(r.compressed) << c.name;
    }
    // A compressed part whose length field lies is refused the same way.
    std::string bad = sale_request(++session, CODE, sale);
    // One byte less at the end while the length field still counts it.
    bad.pop_back();
    EXPECT_EQ(decode_sale(ask(bad)).head.at(1), "06010");

    // Nine sales were refused above, and this first valid one still gets number 1.
    expect_key(decode_sale(ask(sale_request(++session, CODE, sale))).tail.at(2).substr(3), 1);
}

TEST_F(ActiveSat, CancellationOfTheLastSale) {
    // The key with its CFe prefix, as the cancellation has to quote it.
    const std::string sale = decode_sale(ask(sale_request(301, CODE, example("cfe-venda.xml")))).tail.at(2);
    const std::string request_xml = example("cfe-cancelamento.xml");
    // The key goes into the request twice, as an argument and in the document, where it takes the
    // place of the sample's key. Both must agree, so they are filled from the same parameter.
    const auto cancel_text = [&](int session, const std::string &key) {
        const std::string xml = with_replaced(request_xml, "CFe35261211222333000181599000040190000014829139", key);
        char prefix[40];
        std::snprintf(prefix, sizeof prefix, "%06d|CancelarUltimaVenda|", session);
        return prefix + std::string(CODE) + "|" + key + "|" + xml;
    };

    // The sample's own key, which this device has not issued; replacing it by itself leaves the
    // document as it was.
    const std::string other = "CFe35261211222333000181599000040190000014829139";
    EXPECT_EQ(ask(cancel_text(302, other)), "000302|07002|0000|Cupom inválido||");

    const auto done = fields(cancel_text(303, sale));
    // A cancellation comes back in plain text: the six leading fields and six more, in the order a
    // sale has them once unpacked. Index 8 is therefore the key, as tail[2] is for a sale.
    ASSERT_EQ(done.size(), 12u);
    EXPECT_EQ(done[0], "000303");
    EXPECT_EQ(done[1], "07000");
    EXPECT_EQ(done[3], "Cupom cancelado com sucesso + conteúdo CF-e-SAT cancelado");
    const std::string canceled_key = done[8];
    ASSERT_EQ(canceled_key.size(), 47u);
    // The cancellation is a receipt of its own and takes the next number after the sale's 1.
    expect_key(canceled_key.substr(3), 2);
    EXPECT_EQ(done[9], "75.00");
    EXPECT_EQ(done[10], "12345678909");

    const auto xml = base64_decode(done[6]);
    ASSERT_TRUE(xml);
    pugi::xml_document canc;
    ASSERT_TRUE(canc.load_string(xml->c_str()));
    const pugi::xml_node inf = canc.child("CFeCanc").child("infCFe");
    // chCanc points back to the sale, while Id is the new key.
    EXPECT_EQ(std::string(inf.attribute("chCanc").as_string()), sale);
    EXPECT_EQ(std::string(inf.attribute("Id").as_string()), canceled_key);
    EXPECT_STREQ(inf.child("total").child("vCFe").text().as_string(), "75.00");

    EXPECT_EQ(fields(cancel_text(304, sale))[1], "07002") << "a sale is cancelled once";
}

TEST_F(ActiveSat, SessionQueriesReturnStoredReplies) {
    // Asked first, while the device has no sale to show.
    EXPECT_EQ(ask(std::string("000400|ConsultarUltimaSessaoFiscal|") + CODE),
              "000400|19003|Não existe sessão fiscal||");
    const std::string sale_body = ask(sale_request(401, CODE, example("cfe-venda.xml")));
    const SaleReply sale = decode_sale(sale_body);
    ASSERT_EQ(sale.tail.size(), 6u);

    // The stored reply is the plain layout: the six fields and the unpacked part.
    const std::string stored = ask(std::string("000402|ConsultarNumeroSessao|") + CODE + "|401");
    std::string plain;
    // Puts a separator behind each leading field but only between the unpacked ones, so nothing
    // trails. The text begins with 000401: a stored reply keeps the session of the sale, not that
    // of the query.
    for (const auto &f : sale.head) plain += f + "|";
    for (std::size_t i = 0; i < sale.tail.size(); ++i) plain += (i ? "|" : "") + sale.tail[i];
    EXPECT_EQ(stored, plain);

    EXPECT_EQ(ask(std::string("000403|ConsultarNumeroSessao|") + CODE + "|999"), "000403|11003|Sessão não existe||");
    EXPECT_EQ(fields(std::string("000404|ConsultarNumeroSessao|errado|401"))[1], "11001");
    // Still the sale, although other sessions have come since: queries do not count as fiscal
    // sessions.
    EXPECT_EQ(ask(std::string("000405|ConsultarUltimaSessaoFiscal|") + CODE), plain);
    // 405 is the query just above, so its absence is what is tested.
    EXPECT_EQ(ask(std::string("000406|ConsultarNumeroSessao|") + CODE + "|405"), "000406|11003|Sessão não existe||")
        << "session queries are not stored themselves";
}

TEST_F(ActiveSat, ActivationCodeChange) {
    const std::string change = "000501|TrocarCodigoDeAtivacaoSAT|";
    // The refusals come first because they must leave the code as it was; the change that works
    // below still presents the old one.
    EXPECT_EQ(fields(change + "errado|1|novo-codigo-1|novo-codigo-1")[1], "18001");
    EXPECT_EQ(fields(change + CODE + "|1|novo-codigo-1|outro-codigo")[1], "18099");
    EXPECT_EQ(fields(change + CODE + "|1|novo-codigo-1|novo-codigo-1")[1], "18000");
    // The old code has stopped working and the new one has taken over.
    EXPECT_EQ(fields(std::string("000502|ConsultarStatusOperacional|") + CODE)[1], "10001");
    EXPECT_EQ(fields("000503|ConsultarStatusOperacional|novo-codigo-1")[1], "10000");
    // The emergency code replaces a forgotten activation code.
    EXPECT_EQ(fields(change + "87654321|2|novo-codigo-2|novo-codigo-2")[1], "18002");
    // With 2 as the option the first argument is the emergency code and not the activation code,
    // so the code in force is not needed.
    EXPECT_EQ(fields(change + ziduve::test::EMERGENCY_CODE + "|2|novo-codigo-2|novo-codigo-2")[1], "18000");
    EXPECT_EQ(fields("000504|ConsultarStatusOperacional|novo-codigo-2")[1], "10000");
}

TEST_F(ActiveSat, ExtractedLogIsTheDeviceLogInBase64WithoutCodes) {
    // Gives the log a line to look for, with a known session and result.
    ask("000601|ConsultarSAT");
    const auto reply = fields(std::string("000602|ExtrairLogs|") + CODE);
    ASSERT_EQ(reply.size(), 6u);
    EXPECT_EQ(reply[1], "15000");
    const auto log = base64_decode(reply[5]);
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("|SAT|info|ConsultarSAT sessão 000601: 08000\n"), std::string::npos) << *log;
    // The request for the log carried the code itself, so the device had it at hand.
    EXPECT_EQ(log->find(CODE), std::string::npos);
}

TEST_F(ActiveSat, AssociationBindsTheSignatureOfTheSoftware) {
    const std::string sale = example("cfe-venda.xml");
    const std::string sign_open = "<signAC>", sign_close = "</signAC>";
    // Takes the signature from the sample, so that the association and the sale below present the
    // same one.
    const auto a = sale.find(sign_open) + sign_open.size();
    const std::string signature = sale.substr(a, sale.find(sign_close) - a);

    // The argument is two numbers of 14 digits run together. Here the second is not this device's
    // taxpayer, and the association is refused.
    EXPECT_EQ(
        fields("000701|AssociarAssinatura|" + std::string(CODE) + "|1671611400017299999999000191|" + signature)[1],
        "13007");
    EXPECT_EQ(
        fields("000702|AssociarAssinatura|" + std::string(CODE) + "|16716114000172" + TAXPAYER + "|" + signature)[1],
        "13000");
    EXPECT_EQ(decode_sale(ask(sale_request(703, CODE, sale))).head.at(1), "06000");
    // Nothing but the signature differs from the sale just accepted, so 06004 must come from the
    // association.
    const std::string other = with_replaced(sale, signature, "T3V0cmFBc3NpbmF0dXJh");
    EXPECT_EQ(decode_sale(ask(sale_request(704, CODE, other))).head.at(1), "06004");
}

TEST_F(ActiveSat, EndToEndTestIssuesATestReceiptWithoutUsingANumber) {
    const auto reply = fields("000801|TesteFimAFim|" + std::string(CODE) + "|" + example("cfe-venda.xml"));
    ASSERT_EQ(reply.size(), 9u);
    EXPECT_EQ(reply[1], "09000");
    // The test receipt shows the number that the next sale would get.
    EXPECT_EQ(reply[7], "000001");
    expect_key(reply[8].substr(3), 1);
    const auto xml = base64_decode(reply[5]);
    ASSERT_TRUE(xml);
    EXPECT_NE(xml->find("<tpAmb>2</tpAmb>"), std::string::npos);
    // The sale gets number 1 again, so the test receipt has not used it up.
    expect_key(decode_sale(ask(sale_request(802, CODE, example("cfe-venda.xml")))).tail.at(2).substr(3), 1);
}

TEST_F(ActiveSat, NetworkConfigurationShowsInTheStatus) {
    const std::string fixed =
        "<config><tipoInter>ETHE</tipoInter><tipoLan>IPFIX</tipoLan><lanIP>10.1.2.3</lanIP>"
        "<lanMask>255.255.0.0</lanMask><lanGW>10.1.0.1</lanGW></config>";
    // An address of three parts is refused; the full one below is accepted, so the address is what
    // was at fault.
    EXPECT_EQ(fields("000901|ConfigurarInterfaceDeRede|" + std::string(CODE) + "|" +
                     with_replaced(fixed, "10.1.2.3", "10.1.2"))[1],
              "12002");
    EXPECT_EQ(fields("000902|ConfigurarInterfaceDeRede|" + std::string(CODE) + "|" + fixed)[1], "12000");
    // Read back through the status, where the settings stand behind the five leading fields: the
    // LAN type at 6, the address at 7, the mask at 9 and the gateway at 10.
    const auto status = fields(std::string("000903|ConsultarStatusOperacional|") + CODE);
    ASSERT_EQ(status.size(), 28u);
    EXPECT_EQ(status[6], "IPFIX");
    EXPECT_EQ(status[7], "10.1.2.3");
    EXPECT_EQ(status[9], "255.255.0.0");
    EXPECT_EQ(status[10], "10.1.0.1");
}
