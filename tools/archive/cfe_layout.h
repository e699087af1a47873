// Where a CF-e lives in an archive folder and how it gets there: the
// layout PASTA/AAAA/MM/CFe<key>.xml (a sale) and CFeCanc<key>.xml (a
// cancellation), the atomic, synced write of a document, and the walk over
// an archive's files. The hub's archive and `ziduve arquivo` both file
// documents through these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ziduve::archive {

// What a document's file name says.
struct DocumentName {
    std::string key;  // the access key's 44 digits
    bool cancellation = false;
};

// "CFe<key>.xml" or "CFeCanc<key>.xml".
std::string document_file_name(std::string_view key, bool cancellation);
// The name parsed back; nullopt for any other name.
std::optional<DocumentName> parse_document_file_name(std::string_view file_name);

// root/AAAA/MM/<document_file_name>, for `year_month` "AAAAMM" (the
// document's own emission date: a cancellation goes under its own month).
std::filesystem::path document_path(const std::filesystem::path &root, std::string_view key, bool cancellation,
                                    std::string_view year_month);

// A path from UTF-8 text, and a path's UTF-8 text, the same on every
// system: the archive's relative paths, its manifest and its messages are
// UTF-8, where a narrow path on Windows would be read in the ANSI code page.
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_of(const std::filesystem::path &path);

// True for text of exactly `size` ASCII digits.
bool all_digits(std::string_view text, std::size_t size);

// Creates the folder and those above it, each new one synced into its
// parent. std::system_error when it cannot.
void make_folders(const std::filesystem::path &folder);

// A file for write_files_atomically: its place and its whole content.
struct FileToWrite {
    std::filesystem::path path;
    std::string_view content;
};

// Writes each file as write_file_atomically does, the folders they share
// synced once for the whole batch; one outcome per file, in order (empty
// when written and durable). A file that fails leaves its place as it was
// and does not stop the others.
std::vector<std::error_code> write_files_atomically(const std::vector<FileToWrite> &files);

// Writes `content` as `path` (its folders created): a temporary file of
// our own beside it (file_access::create_beside: created exclusively, no
// link followed), synced, renamed over `path`, the folder synced. std::system_error when it cannot; `path`
// is then as it was.
void write_file_atomically(const std::filesystem::path &path, std::string_view content);

// A file replaced atomically and written as it goes, for content too big to
// hold whole: a temporary file of our own beside `path` (as
// write_file_atomically's); commit() syncs it, renames it over `path` and
// syncs the folder. Destroyed without commit(), it removes the temporary
// file and `path` stays as it was. Each failure is std::system_error.
class AtomicWriter {
public:
    explicit AtomicWriter(const std::filesystem::path &path);
    ~AtomicWriter();
    AtomicWriter(const AtomicWriter &) = delete;
    AtomicWriter &operator=(const AtomicWriter &) = delete;
    void write(std::string_view bytes);
    void commit();
    // The open temporary file (file_access::Handle: a descriptor on POSIX,
    // a HANDLE on Windows) and its name.
    std::intptr_t handle() const { return file_; }
    const std::filesystem::path &temporary() const { return temporary_; }

private:
    std::filesystem::path path_;
    std::filesystem::path temporary_;
    std::intptr_t file_ = -1;
};

// Calls `visit(relative, full)` for every regular file under `root` in the
// byte order of their relative paths ('/' separated), so that a sorted
// listing can be followed alongside. Links (to files or folders) and other
// kinds are passed to `skipped(relative)` and never followed; temporary
// files of an atomic write under way are left out. Memory: one folder's
// listing at a time. std::system_error when a folder cannot be read.
// Relative paths are UTF-8 (utf8_of).
void walk_files(const std::filesystem::path &root,
                const std::function<void(const std::string &relative, const std::filesystem::path &full)> &visit,
                const std::function<void(const std::string &relative)> &skipped = {});

// The whole content of a regular file opened without following a link;
// nullopt (errno set) when it cannot be read or is not a regular file
// (file_access_posix.cpp, file_access_win32.cpp).
std::optional<std::string> read_regular_file(const std::filesystem::path &path);

}  // namespace ziduve::archive
