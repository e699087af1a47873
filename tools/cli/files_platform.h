// The file system calls of documents.cpp, one file per system
// (files_posix.cpp, files_win32.cpp).
#pragma once

#include <ctime>
#include <filesystem>
#include <string_view>

namespace ziduve::cli::files {

// The local time of the moment.
std::tm local_time(std::time_t when);

// Whether this user may make files in the folder.
bool writable_folder(const std::filesystem::path &dir);

struct Written {
    bool created = false;  // the file was made (and is removed again on a failed write)
    int error = 0;         // errno: 0 when all was written; EEXIST when the name is taken
};

// Makes the file, only when no file has that name, and writes all of
// content to it.
Written write_new_file(const std::filesystem::path &path, std::string_view content);

}  // namespace ziduve::cli::files
