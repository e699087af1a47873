// The CF-e archive: the XML of every CF-e issued (06000) and every
// cancellation (07000) through the hub, under ROOT/AAAA/MM/, one file per
// document named by its access key (the shared layout of cfe_layout.h).
// A document is written atomically and synced before its reply goes out;
// the archive is never pruned. Its export and document checks are the
// shared ones (cfe_export.h, cfe_verify.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal.h"

namespace ziduve::hub {

struct FiscalDocument {
    std::string key;  // the access key's 44 digits
    bool cancellation = false;
    std::string stamp;  // AAAAMMDDhhmmss, from the reply
    std::string xml;
};

// The document a reply carries: a sale's 06000 or a cancellation's 07000;
// nullopt for any other reply or one that does not decode.
std::optional<FiscalDocument> fiscal_document(std::string_view reply);

// The folder used when the settings name none: beside the journal file.
std::filesystem::path default_archive_dir(const std::string &journal_file);

class Archive {
public:
    explicit Archive(std::filesystem::path root) : root_(std::move(root)) {}
    const std::filesystem::path &root() const { return root_; }
    std::filesystem::path path_of(const FiscalDocument &document) const;
    // Writes (or rewrites) the document; std::system_error when it cannot.
    void store(const FiscalDocument &document) const;

private:
    std::filesystem::path root_;
};

// A journaled fiscal reply whose document the archive lacks (or holds
// otherwise than the reply).
struct MissingDocument {
    int checkout = 0;
    int session = 0;
    std::string path;
    std::string problem;  // "ausente", "diferente"
};
std::vector<MissingDocument> verify_archive(const std::vector<JournalEntry> &fiscal_replies, const Archive &archive);

}  // namespace ziduve::hub
