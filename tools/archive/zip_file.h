// Zip files, for the archive's export and its import from zips: minizip on
// Linux (zip_minizip.cpp); none on Windows, where this build has no zip
// library (zip_unavailable_win32.cpp): zips_supported() is false there and
// the callers say so with what to do instead.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "cfe_layout.h"

namespace ziduve::archive {

bool zips_supported();

enum class ZipEntryRead {
    Read,        // `bytes` holds the whole entry
    TooBig,      // larger than the limit given (not read)
    Unreadable,  // cannot be opened (encrypted or damaged)
    Damaged,     // could not be read to its end
};

// Calls visit(name, outcome, bytes) for every entry of the zip at `path`
// that is no folder, in the zip's order. False when `path` is no readable
// zip (nothing visited).
bool read_zip(
    const std::filesystem::path &path, std::size_t max_entry,
    const std::function<void(const std::string &name, ZipEntryRead outcome, const std::string &bytes)> &visit);

// A zip written entry by entry into the temporary file of `out` (never by
// reopening a name); the caller commits `out` after close().
class ZipWriter {
public:
    explicit ZipWriter(AtomicWriter &out);
    ~ZipWriter();
    ZipWriter(const ZipWriter &) = delete;
    ZipWriter &operator=(const ZipWriter &) = delete;
    // An entry dated `day` AAAAMMDD and `time` HHMMSS (empty: now, local
    // time). std::runtime_error when it cannot be written.
    void add(const std::string &name, const std::string &content, const std::string &day = {},
             const std::string &time = {});
    void close();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace ziduve::archive
