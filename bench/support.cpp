/*
 * Builds the sale document and the sale and log answers of the benchmarks from generators whose
 * seeds are fixed here. The text from sale_document goes into sale_reply, which wraps it as an
 * answer, and compressed_part finds in that answer the bytes to unpack; log_reply stands apart.
 * sale_reply relies on the closing tags that sale_document writes last, and compressed_part on the
 * separators and length that sale_reply writes, so these layouts must change together. Each
 * generator lives within one call, so no call affects the next.
 */
#include "support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "crypto.h"  // the emulator's Base64 encoder
#include "util.h"    // and its zlib functions
#include "wire.h"

namespace ziduve::bench {

namespace {

uint32_t get_le32(const uint8_t *p) {
    // Each byte is widened to unsigned before its shift, as a byte of 0x80 or more shifted by 24
    // would not fit a signed int. The bytes 10 27 00 00 (hex) give 0x2710, or 10000.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string session_text(int32_t session) {
    char text[16];
    // Pads with zeros to six digits, so 42 becomes 000042; a longer number is not cut, and 16
    // bytes hold any int32_t.
    std::snprintf(text, sizeof text, "%06d", session);
    return text;
}

}  // namespace

// ---- Documents -------------------------------------------------------------

namespace {

// Digits drawn from a fixed seed, so that every run sends the same bytes.
std::string digits(std::mt19937 &random, int n) {
    std::string out;
    // The standard fixes the output of mt19937 for a seed but not that of the distributions, hence
    // the plain remainder.
    for (int i = 0; i < n; ++i) out += static_cast<char>('0' + random() % 10);
    return out;
}

std::string cents(uint64_t value) {
    char text[32];
    // Integer arithmetic only: 1205 gives 12.05, and 5 gives 0.05.
    std::snprintf(text, sizeof text, "%llu.%02llu", static_cast<unsigned long long>(value / 100),
                  static_cast<unsigned long long>(value % 100));
    return text;
}

constexpr const char *PRODUCTS[] = {
    "ARROZ TIPO 1 5KG",   "FEIJAO CARIOCA 1KG", "ACUCAR REFINADO 1KG",  "CAFE TORRADO MOIDO 500G",
    "OLEO DE SOJA 900ML", "LEITE INTEGRAL 1L",  "MACARRAO ESPAGUETE",   "FARINHA DE TRIGO 1KG",
    "SABAO EM PO 1KG",    "DETERGENTE NEUTRO",  "PAPEL HIGIENICO 12UN", "CREME DENTAL 90G",
    "BISCOITO RECHEADO",  "REFRIGERANTE 2L",    "AGUA MINERAL 500ML",   "MOLHO DE TOMATE 340G",
};
// Runs parallel to PRODUCTS: item() uses one index for both, so an entry added there needs its
// code here at the same place.
constexpr const char *NCMS[] = {"10063021", "07133399", "17019900", "09012100", "15079011", "04012010",
                                "19021900", "11010010", "34022000", "34022000", "48181000", "33061000",
                                "19053100", "22021000", "22011000", "21032010"};

std::string item(std::mt19937 &random, int number, uint64_t &total) {
    const int which = static_cast<int>(random() % std::size(PRODUCTS));
    const uint64_t unit = 150 + random() % 4850;
    const auto quantity = static_cast<unsigned>(1 + random() % 6);
    const uint64_t value = unit * quantity;
    // Added even if the caller then drops the item, so the caller has to put the old total back.
    total += value;
    std::string x = "<det nItem=\"" + std::to_string(number) + "\"><prod><cProd>" +
                    std::to_string(100000 + which * 37 + number % 5) + "</cProd><cEAN>789" + digits(random, 10) +
                    "</cEAN><xProd>" + PRODUCTS[which] + "</xProd><NCM>" + NCMS[which] +
                    "</NCM><CFOP>5102</CFOP><uCom>UN</uCom><qCom>" + std::to_string(quantity) + ".0000</qCom><vUnCom>" +
                    cents(unit) + "</vUnCom><indRegra>A</indRegra></prod><imposto><vItem12741>" +
                    cents(value * 31 / 100) +
                    "</vItem12741><ICMS><ICMS00><Orig>0</Orig><CST>00</CST><pICMS>18.00</pICMS></ICMS00></ICMS>"
                    "<PIS><PISAliq><CST>01</CST><vBC>" +
                    cents(value) + "</vBC><pPIS>0.0165</pPIS></PISAliq></PIS><COFINS><COFINSAliq><CST>01</CST><vBC>" +
                    cents(value) + "</vBC><pCOFINS>0.0760</pCOFINS></COFINSAliq></COFINS></imposto></det>";
    return x;
}

}  // namespace

std::string sale_document(std::size_t size) {
    std::mt19937 random(20240105);
    const std::string signature = emu::base64_encode(digits(random, 256));
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CFe><infCFe versaoDadosEnt=\"0.07\"><ide>"
        "<CNPJ>16716114000172</CNPJ><signAC>" +
        signature +
        "</signAC><numeroCaixa>001</numeroCaixa></ide><emit><CNPJ>11222333000181</CNPJ>"
        "<IE>111111111111</IE><IM>123123</IM><cRegTribISSQN>3</cRegTribISSQN>"
        "<indRatISSQN>N</indRatISSQN></emit><dest><CPF>" +
        digits(random, 11) + "</CPF><xNome>CONSUMIDOR FINAL</xNome></dest>";
    std::string items;
    uint64_t total = 0;
    // Holds total by reference, so each call prints the sum as it stands at that moment.
    const auto tail = [&total](const std::string &complement) {
        return "<total><vCFeLei12741>" + cents(total * 31 / 100) +
               "</vCFeLei12741></total><pgto><MP><cMP>01</cMP>"
               "<vMP>" +
               cents(total) + "</vMP></MP></pgto><infAdic><infCpl>" + complement + "</infCpl></infAdic></infCFe></CFe>";
    };
    // Items while the document stays below its size; the complement fills the rest.
    for (int number = 1;; ++number) {
        // item() advances the generator and raises total, so both are saved to undo an item that
        // does not fit.
        const std::mt19937 before = random;
        const uint64_t total_before = total;
        const std::string next = item(random, number, total);
        // total already includes the new item here, so the tail is measured with its sums at their
        // new width (99.99 to 100.00 adds a byte). The 32 bytes stay free for the complement.
        if (head.size() + items.size() + next.size() + tail("").size() + 32 > size) {
            random = before;
            total = total_before;
            break;
        }
        items += next;
    }
    const std::size_t used = head.size() + items.size() + tail("").size();
    // Reached only when not even one item fitted, since an accepted item leaves 32 bytes spare.
    // Without this stop the unsigned size - used below would wrap round.
    if (used > size) {
        std::fprintf(stderr, "benchmark: a sale document of %zu bytes cannot be made\n", size);
        std::abort();
    }
    std::string complement;
    static constexpr std::string_view filler = "Obrigado pela preferencia. Volte sempre! ";
    while (complement.size() < size - used) complement += filler;
    // The filler is plain ASCII, so it can be cut at any byte. total has not changed since used
    // was measured, so the document comes to exactly size bytes.
    complement.resize(size - used);
    std::string document = head + items + tail(complement);
    return document;
}

// The document must end in the two closing tags of sale_document: they are cut off by length,
// without a comparison, and written again around the signature.
std::string sale_reply(int32_t session, const std::string &document) {
    std::mt19937 random(7);
    // What the device sends back: the issued document (the sale with the
    // device's signature), its time, key, total, buyer and QR signature.
    const std::string issued = document.substr(0, document.size() - std::strlen("</infCFe></CFe>")) +
                               "</infCFe><Signature><SignatureValue>" + emu::base64_encode(digits(random, 256)) +
                               "</SignatureValue></Signature></CFe>";
    // 41 fixed digits and three drawn ones make the 44 of an access key.
    const std::string key = "35240511222333000181590009000040190000011" + digits(random, 3);
    const std::string tail = emu::base64_encode(issued) + "|20240105143000|CFe" + key + "|10.00||" +
                             emu::base64_encode(digits(random, 256));
    const std::string packed = emu::deflate_zlib(tail);
    std::string reply = session_text(session) + "|06000|0000|Emitido com sucesso + conteúdo notas.|||";
    // Counts the compressed bytes alone, not these four bytes or the fields before them.
    reply += test::le32(static_cast<uint32_t>(packed.size()));
    reply += packed;
    return reply;
}

// The result points into reply, which must outlive it and have the layout of sale_reply.
std::string_view compressed_part(const std::string &reply) {
    std::size_t at = 0;
    // Stops just behind the sixth separator, where the length starts; a byte equal to '|' in the
    // length or the compressed data is thus never taken for one.
    for (int i = 0; i < 6; ++i) at = reply.find('|', at) + 1;
    const uint32_t length = get_le32(reinterpret_cast<const uint8_t *>(reply.data() + at));
    return std::string_view(reply).substr(at + 4, length);
}

std::string log_reply(int32_t session, std::size_t body_size) {
    const std::string head = session_text(session) + "|15000|Transferência completa|||";
    // Four characters of Base64 carry three bytes, so a log of groups * 3 bytes needs no padding.
    // With a head of 39 bytes and a body_size of 1000, 240 groups hold 720 log bytes and the reply
    // has 999. body_size must not be below the head's length, or the subtraction wraps.
    const std::size_t groups = (body_size - head.size()) / 4;
    const std::size_t log_size = groups * 3;
    std::mt19937 random(11);
    constexpr const char *EVENTS[] = {
        "info|CF-e de venda emitido: CFe352405112223330001815900090000401900000",
        "info|consulta de status operacional",
        "info|comunicacao com a SEFAZ concluida em 412 ms",
        "erro|falha de rede: tempo de resposta excedido, nova tentativa agendada",
        "info|CF-e de cancelamento emitido",
        "info|verificacao de certificado ICP-Brasil: valido",
    };
    std::string log;
    // The last line may run past log_size; the extra room spares a reallocation.
    log.reserve(log_size + 256);
    while (log.size() < log_size) {
        log += "2024050" + std::to_string(1 + random() % 9) + digits(random, 6) + "|SAT|" +
               EVENTS[random() % std::size(EVENTS)] + digits(random, 2) + "\n";
    }
    // Cuts to the exact length, so the log may end in the middle of a line.
    log.resize(log_size);
    return head + emu::base64_encode(log);
}

// ---- Measurements ------------------------------------------------------------

}  // namespace ziduve::bench
