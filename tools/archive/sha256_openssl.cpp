/*
 * Hashes the whole input in one EVP_Digest call, throwing when OpenSSL fails or reports a length
 * other than 32 bytes.
 */
#include <openssl/evp.h>

#include <stdexcept>

#include "sha256.h"

namespace ziduve::archive {

Sha256Digest sha256(std::string_view bytes) {
    Sha256Digest digest{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size())
        throw std::runtime_error("SHA-256 indisponível (OpenSSL)");
    return digest;
}

}  // namespace ziduve::archive
