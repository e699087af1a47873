/*
 * Carries the archive's file calls on the Windows API. A replacement is created beside its target
 * under a fresh name, written in parts, flushed, closed and moved over the target with
 * write-through, so sync_folder has nothing to do. These calls report GetLastError's codes in the
 * system category. read_regular_file instead translates its failures to errno, because callers
 * shared with Linux read the cause there.
 */
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>

#include "atomic_file.h"
#include "cfe_layout.h"
#include "file_access.h"

namespace ziduve::archive {

namespace fs = std::filesystem;

namespace file_access {

namespace {

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }
HANDLE handle_of(Handle file) { return reinterpret_cast<HANDLE>(file); }

// Six characters no other writer of this moment picks: the process, a
// counter and the clock mixed, in base 36.
std::wstring six_characters(unsigned attempt) {
    static std::atomic<unsigned> counter{0};
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    // The counter separates calls of one process that read the same clock value, and the attempt
    // number varies the retries. Only the value modulo 36^6 (2,176,782,336) reaches the name, so a
    // clash stays possible; create_beside notices it through CREATE_NEW and tries again.
    unsigned long long mixed = static_cast<unsigned long long>(now.QuadPart) * 2654435761u ^
                               (static_cast<unsigned long long>(GetCurrentProcessId()) << 20) ^
                               (counter.fetch_add(1) * 40503u) ^ attempt;
    static constexpr wchar_t DIGITS[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
    std::wstring out;
    // The lowest digit comes first and short values are padded with zeros: 71 gives "z10000".
    for (int i = 0; i < 6; ++i, mixed /= 36) out += DIGITS[mixed % 36];
    return out;
}

}  // namespace

std::error_code create_beside(const fs::path &target, fs::path &temporary, Handle &file) {
    // Each char is widened by itself, which holds only while the suffix is plain ASCII.
    const std::wstring suffix(tools::ATOMIC_TEMP_SUFFIX.begin(), tools::ATOMIC_TEMP_SUFFIX.end());
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::wstring name = target.wstring() + suffix + six_characters(attempt);
        // CREATE_NEW: never an existing file, nor one a link names.
        HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            temporary = name;
            file = reinterpret_cast<Handle>(h);
            return {};
        }
        // Only a taken name is worth another attempt; a missing folder or denied access would fail
        // the same way each time.
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) return last_error();
    }
    return {ERROR_FILE_EXISTS, std::system_category()};
}

std::error_code write_all(Handle file, std::string_view bytes) {
    while (!bytes.empty()) {
        // WriteFile counts in a 32-bit DWORD, so a part is at most 1 GiB: 2.5 GiB goes as 1, 1 and
        // 0.5 when each call writes its part whole.
        const DWORD part = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!WriteFile(handle_of(file), bytes.data(), part, &written, nullptr)) return last_error();
        if (written == 0) return {ERROR_DISK_FULL, std::system_category()};
        bytes.remove_prefix(written);
    }
    return {};
}

std::error_code sync_and_close(Handle file) {
    std::error_code error;
    // The flush must come before the close, and its error is kept even if closing fails too.
    if (!FlushFileBuffers(handle_of(file))) error = last_error();
    if (!CloseHandle(handle_of(file)) && !error) error = last_error();
    return error;
}

void close_quietly(Handle file) { CloseHandle(handle_of(file)); }

std::error_code rename_over(const fs::path &from, const fs::path &to) {
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of becoming a copy,
    // which would not be atomic; the temporary must therefore share the target's volume.
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? std::error_code()
                                                                                                     : last_error();
}

void remove_quietly(const fs::path &path) { DeleteFileW(path.c_str()); }

std::error_code sync_folder(const fs::path &) { return {}; }

std::error_code make_folder(const fs::path &folder) {
    // Makes one level only: the parent must already exist.
    return CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS ? std::error_code()
                                                                                               : last_error();
}

fs::file_type entry_type(const fs::directory_entry &entry, std::error_code &error) {
    const DWORD attributes = GetFileAttributesW(entry.path().c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        error = last_error();
        return fs::file_type::none;
    }
    error.clear();
    // Tested before the directory bit, since a junction carries both and would otherwise pass for
    // an ordinary folder.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return fs::file_type::symlink;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return fs::file_type::directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return fs::file_type::unknown;
    return fs::file_type::regular;
}

}  // namespace file_access

namespace {

// The C library's word for what the callers report with strerror.
int errno_of(DWORD error) {
    // Codes without a counterpart here become EIO; a file locked by another program
    // (ERROR_SHARING_VIOLATION) reads as EACCES.
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    default: return EIO;
    }
}

}  // namespace

// Opens with full sharing, so that other programs may go on reading, writing or renaming the file.
// FILE_FLAG_BACKUP_SEMANTICS lets a folder open too, so it is refused below with EINVAL like a
// link.
std::optional<std::string> read_regular_file(const fs::path &path) {
    // FILE_FLAG_OPEN_REPARSE_POINT: a link is opened as itself, and refused below.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        errno = EINVAL;
        return std::nullopt;
    }
    std::string out;
    // Joins the two 32-bit halves of the size: high 1 and low 0 make 4 GiB. It only sizes the
    // buffer; the loop ends when a read succeeds with zero bytes.
    out.reserve(
        static_cast<std::size_t>((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow));
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buffer, sizeof buffer, &n, nullptr)) {
            // Saved first, because CloseHandle may replace the thread's last error.
            const DWORD error = GetLastError();
            CloseHandle(h);
            errno = errno_of(error);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, n);
    }
    CloseHandle(h);
    return out;
}

}  // namespace ziduve::archive
