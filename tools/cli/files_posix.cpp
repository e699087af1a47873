/*
 * Gives documents.cpp and files.cpp their file calls on POSIX systems, where paths are already
 * bytes and need no conversion, with failures left in errno for the caller.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "files_platform.h"

namespace ziduve::cli::files {

std::filesystem::path path_from_utf8(const std::string &text) { return text; }
std::string path_text(const std::filesystem::path &path) { return path.string(); }

std::tm local_time(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    return local;
}

bool writable_folder(const std::filesystem::path &dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

int open_new_file(const std::filesystem::path &path) {
    // O_EXCL with O_CREAT makes the call fail with EEXIST on a taken name, which save_document
    // relies on.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

long write_some(int fd, std::string_view content) {
    for (;;) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

int close_file(int fd) { return ::close(fd); }

}  // namespace ziduve::cli::files
