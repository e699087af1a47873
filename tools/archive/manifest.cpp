#include "manifest.h"

#include <algorithm>
#include <vector>

#include "cfe_layout.h"
#include "cfe_verify.h"
#include "sha256.h"

namespace ziduve::archive {

namespace fs = std::filesystem;

std::string sha256_hex(std::string_view bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : sha256(bytes)) {
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    return out;
}

ManifestReader::ManifestReader(const fs::path &file) : in_(file, std::ios::binary), found_(in_.is_open()) {}

std::optional<ManifestLine> ManifestReader::next() {
    std::string line;
    while (found_ && std::getline(in_, line)) {
        // "<hash>  <path>", or "<hash> *<path>" for sha256sum's binary mode.
        const bool hex = line.size() > 66 && std::all_of(line.begin(), line.begin() + 64, [](char c) {
                             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                         });
        if (!hex || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) {
            if (!line.empty()) ++malformed_;
            continue;
        }
        return ManifestLine{line.substr(0, 64), line.substr(66)};
    }
    return std::nullopt;
}

std::size_t write_manifest(const fs::path &folder) {
    if (!fs::is_directory(folder)) throw std::runtime_error(utf8_of(folder) + " não é uma pasta");
    std::size_t count = 0;
    try {
        // Written as the walk goes: the listing of a large archive is never held whole.
        AtomicWriter out(folder / MANIFEST_NAME);
        std::string lines;
        walk_files(folder, [&](const std::string &relative, const fs::path &full) {
            // sha256sum writes a name with a line break or a backslash escaped; none
            // such is a document's, and left out it shows as added in verify().
            if (relative == MANIFEST_NAME || relative.find_first_of("\n\\") != std::string::npos) return;
            const std::optional<std::string> content = read_regular_file(full);
            if (!content) throw std::system_error(errno, std::generic_category(), "ler " + utf8_of(full));
            lines += sha256_hex(*content) + "  " + relative + "\n";
            ++count;
            if (lines.size() >= 65536) out.write(lines), lines.clear();
        });
        out.write(lines);
        out.commit();
    } catch (const std::system_error &e) {
        throw std::runtime_error("não foi possível gravar o manifesto: " + std::string(e.what()));
    }
    return count;
}

}  // namespace ziduve::archive
