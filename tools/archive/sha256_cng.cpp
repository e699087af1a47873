#include <windows.h>
// bcrypt.h needs windows.h first.
#include <bcrypt.h>

#include <stdexcept>

#include "sha256.h"

namespace ziduve::archive {

namespace {

// The algorithm's provider, opened once: BCryptHash then needs no state of
// its own and may run on any thread.
BCRYPT_ALG_HANDLE sha256_provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        return BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 ? h : nullptr;
    }();
    return provider;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
    Sha256Digest digest{};
    BCRYPT_ALG_HANDLE provider = sha256_provider();
    // BCryptHash takes an unsigned long length: long input goes in parts.
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = provider != nullptr && BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0) == 0;
    for (std::string_view rest = bytes; ok && !rest.empty();) {
        const ULONG part = rest.size() > (1u << 30) ? (1u << 30) : static_cast<ULONG>(rest.size());
        ok = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char *>(rest.data())), part, 0) == 0;
        rest.remove_prefix(part);
    }
    ok = ok && BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0) == 0;
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (!ok) throw std::runtime_error("SHA-256 indisponível (CNG, bcrypt.dll)");
    return digest;
}

}  // namespace ziduve::archive
