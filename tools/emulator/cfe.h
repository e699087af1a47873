// CF-e documents as the device sees them: the sale document from the
// point of sale (checked, totalled, then completed and signed by the
// device), the cancellation request, the cancellation CF-e, and the 44-digit
// access key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pugi {
class xml_document;
}

namespace ziduve::emu {

// Check digit of a key: weights 2 to 9 from the right, repeating; the sum
// modulo 11 gives 11 - remainder, or 0 for remainders 0 and 1.
int mod11_check_digit(std::string_view digits);

struct KeyParts {
    int uf = 0;          // cUF, 2 digits
    std::string yymm;    // AAMM of the emission date
    std::string cnpj;    // emitter, 14 digits
    std::string serial;  // device serial number, 9 digits
    int number = 0;      // nCFe, 6 digits
    std::string random;  // cNF, 6 digits
};
// The 44 digits: cUF AAMM CNPJ 59 serial nCFe cNF DV.
std::string access_key(const KeyParts &parts);

// The device's key pair and the certificate that goes with its signatures.
struct SigningKeys {
    std::string private_key_pem;
    std::string certificate_pem;
};

// The product of quantity (10^-4) and unit price (10^-3) in cents, rounded
// (indRegra A: ABNT NBR 5891, a 5 followed by nothing rounds to the even
// cent) or truncated (T).
int64_t item_product_cents(int64_t quantity, int64_t unit_price, bool truncate);

struct ItemValues {
    int64_t product_cents = 0;   // vProd
    int64_t discount_cents = 0;  // vDesc
    int64_t other_cents = 0;     // vOutro
    int64_t item_cents = 0;      // vItem
};

// What the device fills into an accepted document.
struct Emission {
    std::string key;  // 44 digits
    KeyParts parts;
    std::string date;   // AAAAMMDD
    std::string time;   // HHMMSS
    bool test = false;  // tpAmb 2 and no numbering (end-to-end test)
};

class SaleDocument {
public:
    explicit SaleDocument(std::string_view xml);
    ~SaleDocument();
    SaleDocument(const SaleDocument &) = delete;
    SaleDocument &operator=(const SaleDocument &) = delete;

    // Empty when the document is a valid sale; else what is wrong with it.
    const std::string &error() const { return error_; }

    const std::string &software_house_cnpj() const { return ac_cnpj_; }
    const std::string &ac_signature() const { return sign_ac_; }
    const std::string &emitter_cnpj() const { return emitter_cnpj_; }
    const std::string &buyer_id() const { return buyer_id_; }  // CPF or CNPJ, may be empty
    const std::vector<ItemValues> &items() const { return items_; }
    int64_t total_cents() const { return total_cents_; }
    int64_t change_cents() const { return paid_cents_ - total_cents_; }

    // Completes the document with the device's fields and signs it; returns
    // the signed CF-e. The QR code signature goes into ide and is returned
    // in qr_signature.
    std::string issue(const Emission &emission, const SigningKeys &keys, std::string &qr_signature);

    // The emitter and buyer groups of the issued document, as XML, for the
    // cancellation CF-e that may follow.
    std::string emitter_xml() const;
    std::string buyer_xml() const;

private:
    bool check();

    std::unique_ptr<pugi::xml_document> doc_;
    std::string error_;
    std::string ac_cnpj_, sign_ac_, emitter_cnpj_, buyer_id_;
    std::vector<ItemValues> items_;
    int64_t product_sum_ = 0, discount_sum_ = 0, other_sum_ = 0;
    int64_t total_cents_ = 0, paid_cents_ = 0;
};

// The cancellation request of the point of sale.
struct CancellationRequest {
    std::string error;         // empty when valid
    std::string canceled_key;  // chCanc ("CFe" + 44 digits)
    std::string ac_cnpj, sign_ac, cash_register;
};
CancellationRequest parse_cancellation(std::string_view xml);

// What the cancellation CF-e needs of the sale it cancels.
struct CanceledSale {
    std::string key;  // 44 digits
    std::string date, time;
    std::string emitter_xml, buyer_xml;
    std::string total;  // vCFe as written in the sale
};

// The signed cancellation CF-e.
std::string cancellation_document(const CancellationRequest &request, const CanceledSale &sale,
                                  const Emission &emission, const SigningKeys &keys, std::string &qr_signature);

}  // namespace ziduve::emu
