// Signed CF-e made in-process by the emulator's own issuing code (RSA-2048,
// the certificate in KeyInfo), for archives in tests and benchmarks.
#pragma once

#include <filesystem>
#include <string>

#include "cfe.h"
#include "test_constants.h"

namespace ziduve::test {

struct IssuedDocument {
    std::string key;  // 44 digits
    std::string xml;
    std::string month;  // AAAAMM
    bool cancellation = false;
    // Where the archive keeps it, relative: AAAA/MM/CFe<key>.xml.
    std::string relative() const;
};

// One device issuing documents, numbered as it goes.
class Issuer {
public:
    // A fresh key pair and self-signed certificate for `serial`.
    explicit Issuer(std::string serial = DEVICE_SERIAL);
    // A sale of the example document with nCFe `number` on `date` (AAAAMMDD).
    IssuedDocument sale(int number, const std::string &date = "20260115", const std::string &time = "101500") const;
    // The cancellation of `sale` with its own nCFe `number` on `date`.
    IssuedDocument cancellation(const IssuedDocument &sale, int number, const std::string &date = "20260115",
                                const std::string &time = "103000") const;
    const emu::SigningKeys &keys() const { return keys_; }
    const std::string &serial() const { return serial_; }

private:
    std::string serial_;
    emu::SigningKeys keys_;
};

// Writes the document under `root` as the archive lays it out.
std::filesystem::path file_into(const std::filesystem::path &root, const IssuedDocument &document);

}  // namespace ziduve::test
