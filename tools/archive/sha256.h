// SHA-256, the one digest the archive uses (its manifest, the names of
// conflicting newcomers), from the system's own provider: OpenSSL on Linux
// (sha256_openssl.cpp), CNG on Windows (sha256_cng.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ziduve::archive {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest of the bytes. std::runtime_error only when the system's
// provider cannot be had (never on a working system).
Sha256Digest sha256(std::string_view bytes);

}  // namespace ziduve::archive
