#include "cfe_fixtures.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "crypto.h"

#ifndef ZIDUVE_EXAMPLES_DIR
#error "ZIDUVE_EXAMPLES_DIR names the examples folder"
#endif

namespace ziduve::test {

namespace fs = std::filesystem;

namespace {

std::string example(const char *name) {
    std::ifstream in(fs::path(ZIDUVE_EXAMPLES_DIR) / name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

emu::Emission emission(const std::string &serial, int number, const std::string &date, const std::string &time) {
    emu::Emission e;
    e.parts.uf = 35;
    e.parts.yymm = date.substr(2, 4);
    e.parts.cnpj = TAXPAYER_CNPJ;
    e.parts.serial = serial;
    e.parts.number = number;
    char random[8];
    std::snprintf(random, sizeof random, "%06d", (number * 7919) % 1000000);
    e.parts.random = random;
    e.key = emu::access_key(e.parts);
    e.date = date;
    e.time = time;
    return e;
}

}  // namespace

std::string IssuedDocument::relative() const {
    return month.substr(0, 4) + "/" + month.substr(4, 2) + "/" + (cancellation ? "CFeCanc" : "CFe") + key + ".xml";
}

Issuer::Issuer(std::string serial) : serial_(std::move(serial)) {
    keys_.private_key_pem = emu::generate_private_key();
    keys_.certificate_pem = emu::self_signed_certificate(keys_.private_key_pem, {TAXPAYER_CNPJ, serial_}, 3650);
}

IssuedDocument Issuer::sale(int number, const std::string &date, const std::string &time) const {
    emu::SaleDocument sale(example("cfe-venda.xml"));
    if (!sale.error().empty()) throw std::runtime_error("example sale refused: " + sale.error());
    const emu::Emission e = emission(serial_, number, date, time);
    std::string qr;
    return {e.key, sale.issue(e, keys_, qr), date.substr(0, 6), false};
}

IssuedDocument Issuer::cancellation(const IssuedDocument &sold, int number, const std::string &date,
                                    const std::string &time) const {
    std::string request = example("cfe-cancelamento.xml");
    const std::size_t at = request.find("chCanc=\"") + 8;
    request.replace(at, request.find('"', at) - at, "CFe" + sold.key);
    const emu::CancellationRequest parsed = emu::parse_cancellation(request);
    if (!parsed.error.empty()) throw std::runtime_error("example cancellation refused: " + parsed.error);
    emu::SaleDocument again(example("cfe-venda.xml"));
    emu::CanceledSale sale{sold.key, sold.month + "15", "101500", again.emitter_xml(), again.buyer_xml(), "75.00"};
    const emu::Emission e = emission(serial_, number, date, time);
    std::string qr;
    return {e.key, emu::cancellation_document(parsed, sale, e, keys_, qr), date.substr(0, 6), true};
}

fs::path file_into(const fs::path &root, const IssuedDocument &d) {
    const fs::path path = root / d.relative();
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << d.xml;
    return path;
}

}  // namespace ziduve::test
