// The device's keys and signatures, on OpenSSL's libcrypto and xmlsec:
// the RSA-2048 key pair made at activation, its PKCS#10 request, the
// certificate that signs the CF-e (self-signed until the taxpayer's
// ICP-Brasil certificate is communicated), RSA-SHA256 signatures and the
// enveloped XML signature of a CF-e.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ziduve::emu {

// What a key operation that cannot go on throws.
struct CryptoError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Who the device is, for the subject of its request and certificate.
struct DeviceIdentity {
    std::string cnpj;    // the taxpayer's
    std::string serial;  // the device's serial number
};

// A new RSA-2048 private key as PKCS#8 PEM text.
std::string generate_private_key();
// A PKCS#10 request for the key, signed with it, as PEM text.
std::string certificate_request(const std::string &private_key_pem, const DeviceIdentity &who);
// A certificate for the key, signed with it, valid for `days` from now.
std::string self_signed_certificate(const std::string &private_key_pem, const DeviceIdentity &who, int days);

struct CertificateInfo {
    std::string pem;                    // the certificate as PEM text
    std::string not_before, not_after;  // AAAAMMDD, UTC
};
// A certificate given as PEM text or as Base64 of its DER bytes (line
// breaks allowed in both). nullopt when it is neither, or when its public
// key is not that of private_key_pem.
std::optional<CertificateInfo> certificate_for_key(std::string_view text, const std::string &private_key_pem);
// The validity dates of a PEM certificate.
CertificateInfo certificate_info(const std::string &certificate_pem);

// RSA-SHA256 (PKCS #1 v1.5) signature of the bytes, in Base64.
std::string sign_sha256(const std::string &private_key_pem, std::string_view bytes);

// The document with an enveloped signature behind the element whose Id
// attribute is `id` (a child of the root): c14n, RSA-SHA256, the
// certificate in KeyInfo. The document is serialised without an XML
// declaration.
std::string sign_document(std::string_view xml, const std::string &id, const std::string &private_key_pem,
                          const std::string &certificate_pem);

// Why the XML parser that signs documents refuses this text (not well
// formed, not UTF-8, ...), or empty when it takes it.
std::string xml_problem(std::string_view xml);

// SHA-256 of the bytes.
std::string sha256(std::string_view bytes);
std::string to_hex(std::string_view bytes);

std::string base64_encode(std::string_view bytes);
// Strict RFC 4648 decoding with padding and no line breaks; nullopt for
// anything else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace ziduve::emu
