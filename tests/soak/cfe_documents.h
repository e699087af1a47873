// Sale and cancellation documents of any size for the device emulator:
// valid CF-e input from the point of sale for the taxpayer and the
// software house that the soak run activates and associates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "test_constants.h"

namespace ziduve::soak {

using test::SOFTWARE_HOUSE_CNPJ;
using test::TAXPAYER_CNPJ;
inline constexpr const char *SIGN_AC =
    "vD5nHBQiVBvTKvW5XCDyp18C1UA/iIQqJvUW92cjFeEef4D4A99pFmp8P/qhy5PeEoEw6ML/S5tUVN0ZfaY087egppwqGIvowpSAYF0iD"
    "Aug6Nxb1pFKMxh+5ZOwUfvTdh4VDg2Uwo0k5s6N8+naxpqaozor6nEhldzW1QuvzjE85Jrpx6W2aa5pVSoxA5vubMla2x0EhQDp2OR7g6"
    "DChuMd/SfwEsZT2utBlB5zgpbSssqiqslIp0Nx8JUTdkCwpt4EQAPA9nSLxzcyQp49kcU8KGLTO3/hIgnnTAJEuiJ5KTvL61Iehje/M9xiu"
    "EEA6qyHHZT1wwK9j80GlRQIjA==";

struct SaleDocument {
    std::string xml;
    std::size_t items = 0;
    int64_t total_cents = 0;
};

inline std::string cents_text(int64_t cents) {
    char out[32];
    std::snprintf(out, sizeof out, "%lld.%02lld", static_cast<long long>(cents / 100),
                  static_cast<long long>(cents % 100));
    return out;
}

// A sale of `items` items (1 to 500), padded with item remarks to about
// `size` bytes when it would be shorter. Prices and remarks vary with rng,
// so documents compress differently.
inline SaleDocument sale_document(std::size_t items, std::size_t size, std::mt19937 &rng) {
    static const char *const words[] = {"arroz", "feijao", "tipo",     "1",      "pacote",   "5kg",         "integral",
                                        "caixa", "lote",   "validade", "origem", "nacional", "refrigerado", "unidade"};
    std::uniform_int_distribution<int> quantity(1, 9), price(1, 99999), word(0, 13);

    SaleDocument sale;
    sale.items = items;
    std::string head = std::string("<CFe><infCFe versaoDadosEnt=\"0.08\"><ide><CNPJ>") + SOFTWARE_HOUSE_CNPJ +
                       "</CNPJ><signAC>" + SIGN_AC + "</signAC><numeroCaixa>001</numeroCaixa></ide><emit><CNPJ>" +
                       TAXPAYER_CNPJ +
                       "</CNPJ><IE>111111111111</IE><IM>123123</IM><cRegTribISSQN>3</cRegTribISSQN>"
                       "<indRatISSQN>N</indRatISSQN></emit>";
    head += (rng() % 2 == 0) ? "<dest/>" : "<dest><CPF>12345678909</CPF><xNome>Maria da Silva</xNome></dest>";

    std::vector<std::string> item_xml(items);
    std::size_t length = head.size();
    for (std::size_t i = 0; i < items; ++i) {
        const int q = quantity(rng), p = price(rng);
        sale.total_cents += static_cast<int64_t>(q) * p;
        std::string &x = item_xml[i];
        x = "<det nItem=\"" + std::to_string(i + 1) + "\"><prod><cProd>" + std::to_string(7891000000000 + i) +
            "</cProd><xProd>PRODUTO " + std::to_string(i + 1) +
            "</xProd><NCM>09012100</NCM><CFOP>5102</CFOP><uCom>UN</uCom><qCom>" + std::to_string(q) +
            ".0000</qCom><vUnCom>" + cents_text(p) +
            "</vUnCom><indRegra>A</indRegra></prod><imposto><ICMS><ICMS40><Orig>0</Orig><CST>40</CST></ICMS40>"
            "</ICMS><PIS><PISNT><CST>06</CST></PISNT></PIS><COFINS><COFINSNT><CST>06</CST></COFINSNT></COFINS>"
            "</imposto><infAdProd>";
        length += x.size();
    }
    const std::string paid = cents_text(sale.total_cents + 500);
    const std::string tail = "<total/><pgto><MP><cMP>01</cMP><vMP>" + paid +
                             "</vMP></MP></pgto><infAdic><infCpl>Obrigado</infCpl></infAdic></infCFe></CFe>";
    static constexpr std::string_view remark_end = "x</infAdProd></det>";
    length += tail.size() + items * remark_end.size();

    // Remarks share out what is missing to `size`.
    const std::size_t missing = size > length ? size - length : 0;
    sale.xml.reserve(length + missing);
    sale.xml = head;
    for (std::size_t i = 0; i < items; ++i) {
        std::size_t want = missing / items + (i + 1 == items ? missing % items : 0);
        std::string &x = item_xml[i];
        while (want > 0) {
            std::string w = words[word(rng)];
            w += ' ';
            if (w.size() > want) w.resize(want);
            x += w;
            want -= w.size();
        }
        x += remark_end;
        sale.xml += x;
    }
    sale.xml += tail;
    return sale;
}

// The cancellation request for the sale with access key `key` ("CFe" and
// 44 digits).
inline std::string cancellation_document(const std::string &key) {
    return "<CFeCanc><infCFe chCanc=\"" + key + "\"><ide><CNPJ>" + SOFTWARE_HOUSE_CNPJ + "</CNPJ><signAC>" + SIGN_AC +
           "</signAC><numeroCaixa>001</numeroCaixa></ide><emit/><dest/><total/><infAdic/></infCFe></CFeCanc>";
}

}  // namespace ziduve::soak
