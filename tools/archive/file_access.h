// The system's file calls under cfe_layout.cpp's atomic writes, walk and
// reads: POSIX on Linux (file_access_posix.cpp), the Windows file API on
// Windows (file_access_win32.cpp). Each call reports a failure as an
// error code (errno's on POSIX, GetLastError's on Windows); the policy
// built on them (batches, retries, messages) is cfe_layout.cpp's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace ziduve::archive::file_access {

// An open file: a descriptor on POSIX, a HANDLE on Windows.
using Handle = std::intptr_t;
inline constexpr Handle NO_HANDLE = -1;

// Creates a new file beside `target`, named target + tools::ATOMIC_TEMP_SUFFIX
// + six characters of its own, exclusively (never an existing file, no link
// followed; POSIX: mode 0600; Windows: the folder's permissions), open for
// writing; its name in `temporary`.
std::error_code create_beside(const std::filesystem::path &target, std::filesystem::path &temporary, Handle &file);

// Writes all of `bytes`.
std::error_code write_all(Handle file, std::string_view bytes);

// Makes the content durable (POSIX: mode 0600 again, fdatasync; Windows:
// FlushFileBuffers) and closes the file, also when that fails.
std::error_code sync_and_close(Handle file);

// Closes without syncing, for a file about to be removed.
void close_quietly(Handle file);

// Renames `from` over `to`, atomically (POSIX: rename; Windows: MoveFileExW
// replacing an existing file, written through before it returns).
std::error_code rename_over(const std::filesystem::path &from, const std::filesystem::path &to);

// Removes a file, ignoring failure.
void remove_quietly(const std::filesystem::path &path);

// Makes the renames and folders made in `folder` durable (POSIX: fsync of
// the folder; Windows: nothing left to do, rename_over wrote through).
std::error_code sync_folder(const std::filesystem::path &folder);

// Makes one folder (POSIX: mode 0750); an existing one is no error.
std::error_code make_folder(const std::filesystem::path &folder);

// What a folder's entry is without following it: a link (POSIX) or a
// reparse point (Windows: symbolic links, junctions, mount points) is
// file_type::symlink.
std::filesystem::file_type entry_type(const std::filesystem::directory_entry &entry, std::error_code &error);

}  // namespace ziduve::archive::file_access
