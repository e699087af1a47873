// The archive's manifest, PASTA/SHA256SUMS: lines "<sha256 hex>  <path>"
// as sha256sum writes and reads them, sorted by path.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace ziduve::archive {

// SHA-256 of the bytes, as 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);

struct ManifestLine {
    std::string hash;  // 64 lowercase hex digits
    std::string path;  // relative, '/' separated
};

// Reads a manifest one line at a time, in the order written.
class ManifestReader {
public:
    // No file: found() is false and next() gives nothing.
    explicit ManifestReader(const std::filesystem::path &file);
    bool found() const { return found_; }
    // The next well-formed line; lines sha256sum would not read are passed
    // over and counted in malformed().
    std::optional<ManifestLine> next();
    std::size_t malformed() const { return malformed_; }

private:
    std::ifstream in_;
    bool found_ = false;
    std::size_t malformed_ = 0;
};

}  // namespace ziduve::archive
