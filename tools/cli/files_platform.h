// The file system calls of documents.cpp: one file per system
// (files_posix.cpp, files_win32.cpp) for the system's calls, files.cpp for
// what is built on them.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace ziduve::cli::files {

// A path typed by the user (UTF-8) and the text of a path for a message
// (UTF-8): on Windows a narrow path is read in the ANSI code page, which
// would garble any accented name.
std::filesystem::path path_from_utf8(const std::string &text);
std::string path_text(const std::filesystem::path &path);

// The local time of the moment.
std::tm local_time(std::time_t when);

// Whether this user may make files in the folder.
bool writable_folder(const std::filesystem::path &dir);

struct Written {
    bool created = false;  // the file was made (and is removed again on a failed write)
    int error = 0;         // errno: 0 when all was written; EEXIST when the name is taken
};

// Makes the file, only when no file has that name, and writes all of
// content to it (files.cpp).
Written write_new_file(const std::filesystem::path &path, std::string_view content);

// The system's calls under write_new_file: a descriptor of a file made only
// when no file has that name (-1 and errno otherwise); one write of at most
// content's size, retried when interrupted (the bytes written, or -1 and
// errno); close (0, or -1 and errno).
int open_new_file(const std::filesystem::path &path);
long write_some(int fd, std::string_view content);
int close_file(int fd);

}  // namespace ziduve::cli::files
