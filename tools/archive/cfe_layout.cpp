/*
 * Holds the archive's rules for names and places, the ordered walk over its files and the writes
 * that replace a file whole. Both ways of writing, the batch function and AtomicWriter, follow the
 * same order: create a temporary file beside the target, write, sync, rename over the target, then
 * sync the folder. The batch reports an error code per file, while the single-file function and
 * AtomicWriter throw system_error. The walk leaves out temporary files that an interrupted write
 * left behind.
 */
#include "cfe_layout.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "atomic_file.h"
#include "file_access.h"

namespace ziduve::archive {

namespace fs = std::filesystem;
namespace fa = file_access;

namespace {

constexpr std::string_view SALE_PREFIX = "CFe";
// Begins with SALE_PREFIX, so a name has to be tested for this longer prefix first.
constexpr std::string_view CANCELLATION_PREFIX = "CFeCanc";
constexpr std::string_view XML_SUFFIX = ".xml";

// A bare file name has an empty parent; "." gives the folder sync something to open.
fs::path folder_of(const fs::path &path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

void sync_folder(const fs::path &folder) {
    if (const std::error_code error = fa::sync_folder(folder))
        throw std::system_error(error, "sincronizar " + utf8_of(folder));
}

// Matches a name that ends in the temporary suffix followed by exactly six characters.
bool is_atomic_leftover(const std::string &name) {
    const std::size_t at = name.rfind(tools::ATOMIC_TEMP_SUFFIX);
    return at != std::string::npos && name.size() == at + tools::ATOMIC_TEMP_SUFFIX.size() + 6;
}

void walk_folder(const fs::path &folder, const std::string &prefix,
                 const std::function<void(const std::string &, const fs::path &)> &visit,
                 const std::function<void(const std::string &)> &skipped) {
    struct Entry {
        // With a folder "a" and a file "a.txt", bare names would put "a" first. As whole paths
        // "a.txt" comes before "a/x", because '.' (0x2E) is below '/' (0x2F).
        std::string order;  // name, with '/' behind a folder's: the byte order of whole paths
        std::string name;   // UTF-8
        fs::path path;
        fs::file_type type;
    };
    // The folder is listed in full before the first visit, so a visitor that adds files to it does
    // not disturb the iteration.
    std::vector<Entry> entries;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::file_type type = fa::entry_type(*it, ec);
        if (ec) break;
        std::string name = utf8_of(it->path().filename());
        // Braced initialisers are evaluated left to right, so the first member copies the name
        // before the second moves it away.
        entries.push_back({type == fs::file_type::directory ? name + "/" : name, std::move(name), it->path(), type});
    }
    // Also reached by the break above. A listing that failed halfway throws before any of its
    // entries is visited.
    if (ec) throw std::system_error(ec, "ler a pasta " + utf8_of(folder));
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.order < b.order; });
    for (const Entry &e : entries) {
        const std::string relative = prefix + e.name;
        if (e.type == fs::file_type::directory) walk_folder(e.path, relative + "/", visit, skipped);
        else if (e.type == fs::file_type::regular) {
            // Leftovers are dropped silently; the skipped callback hears only of entries that are
            // neither folders nor regular files.
            if (!is_atomic_leftover(e.name)) visit(relative, e.path);
        } else if (skipped) skipped(relative);
    }
}

}  // namespace

// Goes through char8_t so that the bytes are taken as UTF-8 on Windows too, not as text in the
// system's code page.
fs::path path_from_utf8(std::string_view text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t *>(text.data()), text.size()));
}

std::string utf8_of(const fs::path &path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char *>(text.data()), text.size());
}

bool all_digits(std::string_view text, std::size_t size) {
    return text.size() == size && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string document_file_name(std::string_view key, bool cancellation) {
    return std::string(cancellation ? CANCELLATION_PREFIX : SALE_PREFIX) + std::string(key) + std::string(XML_SUFFIX);
}

std::optional<DocumentName> parse_document_file_name(std::string_view name) {
    DocumentName out;
    out.cancellation = name.substr(0, CANCELLATION_PREFIX.size()) == CANCELLATION_PREFIX;
    const std::size_t prefix = out.cancellation ? CANCELLATION_PREFIX.size() : SALE_PREFIX.size();
    // The length is 3 + 44 + 4 = 51 for a sale and 7 + 44 + 4 = 55 for a cancellation. It must be
    // tested before substr(prefix + 44), which would throw on a shorter name.
    if (name.substr(0, SALE_PREFIX.size()) != SALE_PREFIX || name.size() != prefix + 44 + XML_SUFFIX.size() ||
        name.substr(prefix + 44) != XML_SUFFIX || !all_digits(name.substr(prefix, 44), 44))
        return std::nullopt;
    out.key = std::string(name.substr(prefix, 44));
    return out;
}

// The caller must give year_month as six digits: "202403" leads to 2024/03. With fewer than four
// characters the second substr throws.
fs::path document_path(const fs::path &root, std::string_view key, bool cancellation, std::string_view year_month) {
    return root / std::string(year_month.substr(0, 4)) / std::string(year_month.substr(4, 2)) /
           document_file_name(key, cancellation);
}

// Works from the first existing ancestor downwards, syncing the parent after each new folder, so
// that the new entry itself survives a crash.
void make_folders(const fs::path &folder) {
    if (folder.empty() || fs::is_directory(folder)) return;
    make_folders(folder.parent_path());
    if (const std::error_code error = fa::make_folder(folder))
        throw std::system_error(error, "criar " + utf8_of(folder));
    sync_folder(folder_of(folder));
}

// The result has one code per file, in the order given, and an empty code means success. One
// file's failure does not undo or stop the others, so the batch as a whole is not atomic.
std::vector<std::error_code> write_files_atomically(const std::vector<FileToWrite> &files) {
    struct Pending {
        fs::path temp;
        fa::Handle file = fa::NO_HANDLE;
    };
    std::vector<std::error_code> outcome(files.size());
    std::vector<Pending> pending(files.size());
    // Serves both loops: in the second the handle is already given up, so only the temporary file
    // is left to remove.
    auto failed = [&](std::size_t i, std::error_code error) {
        outcome[i] = error;
        if (pending[i].file != fa::NO_HANDLE) fa::close_quietly(pending[i].file);
        pending[i].file = fa::NO_HANDLE;
        if (!pending[i].temp.empty()) fa::remove_quietly(pending[i].temp);
        pending[i].temp.clear();
    };
    // Written, each to a file of its own name beside its place.
    for (std::size_t i = 0; i < files.size(); ++i) {
        Pending &f = pending[i];
        try {
            if (files[i].path.has_parent_path()) make_folders(files[i].path.parent_path());
        } catch (const std::system_error &e) {
            outcome[i] = e.code();
            continue;
        }
        if (const std::error_code error = fa::create_beside(files[i].path, f.temp, f.file)) {
            f.temp.clear();
            outcome[i] = error;
            continue;
        }
        // On failure the handle is reset, which makes the second loop pass over this file.
        if (const std::error_code error = fa::write_all(f.file, files[i].content)) failed(i, error);
    }
    // Then each synced and renamed into place: a crash leaves the old file
    // or the new one, never a part.
    std::vector<fs::path> folders;
    for (std::size_t i = 0; i < files.size(); ++i) {
        Pending &f = pending[i];
        if (f.file == fa::NO_HANDLE) continue;
        const std::error_code synced = fa::sync_and_close(f.file);
        f.file = fa::NO_HANDLE;
        // Renamed only after a successful sync; otherwise the final name could point to content
        // that never reached the disk.
        if (const std::error_code error = synced ? synced : fa::rename_over(f.temp, files[i].path)) {
            failed(i, error);
            continue;
        }
        f.temp.clear();
        const fs::path folder = folder_of(files[i].path);
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    // The renames are durable once their folders are: each synced once.
    for (const fs::path &folder : folders) {
        const std::error_code error = fa::sync_folder(folder);
        if (!error) continue;
        // A folder that fails to sync marks each file renamed into it, though the new content is
        // already in place. Files that failed earlier keep their own error.
        for (std::size_t i = 0; i < files.size(); ++i)
            if (!outcome[i] && folder_of(files[i].path) == folder) outcome[i] = error;
    }
    return outcome;
}

void write_file_atomically(const fs::path &path, std::string_view content) {
    if (const std::error_code error = write_files_atomically({{path, content}}).front())
        throw std::system_error(error, "gravar " + utf8_of(path));
}

AtomicWriter::AtomicWriter(const fs::path &path) : path_(path) {
    if (path.has_parent_path()) make_folders(path.parent_path());
    if (const std::error_code error = fa::create_beside(path, temporary_, file_))
        throw std::system_error(error, "criar um arquivo temporário ao lado de " + utf8_of(path));
}

// Without a commit the temporary file is removed and the target stays as it was. After commit()
// there is no handle left and nothing is done.
AtomicWriter::~AtomicWriter() {
    if (file_ == fa::NO_HANDLE) return;
    fa::close_quietly(file_);
    fa::remove_quietly(temporary_);
}

// A failed write leaves the handle open; the destructor then cleans up.
void AtomicWriter::write(std::string_view bytes) {
    if (const std::error_code error = fa::write_all(file_, bytes))
        throw std::system_error(error, "gravar " + utf8_of(temporary_));
}

// Gives up the handle first, so the destructor will do nothing more and each failure here must
// remove the temporary file itself. It can be called once, and nothing may be written afterwards.
void AtomicWriter::commit() {
    const fa::Handle file = file_;
    file_ = fa::NO_HANDLE;
    if (const std::error_code error = fa::sync_and_close(file)) {
        fa::remove_quietly(temporary_);
        throw std::system_error(error, "gravar " + utf8_of(temporary_));
    }
    if (const std::error_code error = fa::rename_over(temporary_, path_)) {
        fa::remove_quietly(temporary_);
        throw std::system_error(error, "gravar " + utf8_of(path_));
    }
    // If this throws, the new file already stands at its place; only its durability is in doubt.
    sync_folder(folder_of(path_));
}

void walk_files(const fs::path &root, const std::function<void(const std::string &, const fs::path &)> &visit,
                const std::function<void(const std::string &)> &skipped) {
    // The empty prefix makes reported paths relative to the root, with '/' between the parts.
    walk_folder(root, "", visit, skipped);
}

}  // namespace ziduve::archive
