// Filing CF-e from wherever a point of sale kept them into an archive
// folder: `ziduve arquivo importar`.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace ziduve::archive {

struct ImportReport {
    std::size_t imported = 0;         // written into the archive
    std::size_t already_present = 0;  // the same bytes were there (run again: nothing changes)
    // The same key with other bytes: the original kept, the newcomer
    // written beside it as CFe<key>.conflito-<12 hex of its SHA-256>.xml.
    std::vector<std::string> conflicts;  // "<origin>: <path of the newcomer in the archive>"
    std::vector<std::string> not_cfe;    // "<origin>: why" for files that are no CF-e (not copied)
    std::vector<std::string> errors;     // "<origin>: why" for what could not be read or written
};

// Takes every sale (CFe) and cancellation (CFeCanc) from `origins`:
// folders (recursively; links not followed), zip files (by their entries;
// also those found in the folders) and single files, and files each under
// `archive` by its own key and emission month with the atomic write. An
// origin that does not exist goes to `errors`. Documents of an end-to-end
// test (tpAmb 2) are not fiscal and go to `not_cfe`.
ImportReport import_documents(const std::vector<std::filesystem::path> &origins, const std::filesystem::path &archive);

// The name a conflicting newcomer gets beside the original.
std::string conflict_file_name(const std::string &key, bool cancellation, const std::string &content);

}  // namespace ziduve::archive
