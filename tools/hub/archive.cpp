/*
 * Extracts the XML document from a device reply, files it under a path derived from its key, kind
 * and stamp, and checks journalled replies against those files. fiscal_document() is the gate:
 * replies with other result codes or malformed fields yield nothing. store() and verify_archive()
 * both go through path_of(), so for the same root the check looks where the document was written.
 */
#include "archive.h"

#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "cfe_layout.h"
#include "methods.h"
#include "reply_fields.h"

namespace ziduve::hub {

using archive::all_digits;
namespace fs = std::filesystem;

namespace {

// The views point into reply, which must outlive them; empty fields are kept, so positions stay
// fixed.
std::vector<std::string_view> split_fields(std::string_view reply) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const std::size_t bar = reply.find('|', start);
        out.push_back(reply.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos) return out;
        start = bar + 1;
    }
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
    // EVP_DecodeBlock counts padding as zero bytes: "QQ==" gives n = 3 and padding = 2, leaving
    // one byte.
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

std::string read_whole(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

std::optional<FiscalDocument> fiscal_document(std::string_view reply) {
    const std::string code = tools::result_code(reply);
    if (code != "06000" && code != "07000") return std::nullopt;
    const std::vector<std::string_view> f = split_fields(reply);
    if (f.size() < 9) return std::nullopt;
    FiscalDocument d;
    d.cancellation = code == "07000";
    d.stamp = std::string(f[7]);
    const std::string_view key = f[8];
    // The prefix test comes before substr(3), which throws on a key shorter than three characters.
    if (!all_digits(d.stamp, 14) || key.substr(0, 3) != "CFe" || !all_digits(key.substr(3), 44)) return std::nullopt;
    d.key = std::string(key.substr(3));
    std::optional<std::string> xml = base64_decode(f[6]);
    if (!xml) return std::nullopt;
    d.xml = std::move(*xml);
    return d;
}

fs::path default_archive_dir(const std::string &journal_file) {
    // Made absolute first, as a bare file name has an empty parent path.
    return fs::absolute(journal_file).parent_path() / "arquivo-cfe";
}

fs::path Archive::path_of(const FiscalDocument &d) const {
    return archive::document_path(root_, d.key, d.cancellation, d.stamp.substr(0, 6));
}

void Archive::store(const FiscalDocument &d) const { archive::write_file_atomically(path_of(d), d.xml); }

std::vector<MissingDocument> verify_archive(const std::vector<JournalEntry> &fiscal_replies, const Archive &archive) {
    std::vector<MissingDocument> out;
    for (const JournalEntry &e : fiscal_replies) {
        if (!e.reply) continue;
        const std::optional<FiscalDocument> d = fiscal_document(*e.reply);
        // Replies that carry no document are passed over, not reported.
        if (!d) continue;
        const fs::path path = archive.path_of(*d);
        std::error_code ec;
        // With ec, a path that cannot be examined counts as absent instead of throwing.
        if (!fs::is_regular_file(path, ec)) out.push_back({e.checkout, e.session, path.string(), "ausente"});
        else if (read_whole(path) != d->xml) out.push_back({e.checkout, e.session, path.string(), "diferente"});
    }
    return out;
}

}  // namespace ziduve::hub
