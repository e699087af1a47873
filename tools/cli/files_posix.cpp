#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "files_platform.h"

namespace ziduve::cli::files {

namespace {

// Writes all of content to fd; false on any failure.
bool write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::filesystem::path path_from_utf8(const std::string &text) { return text; }
std::string path_text(const std::filesystem::path &path) { return path.string(); }

std::tm local_time(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    return local;
}

bool writable_folder(const std::filesystem::path &dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

Written write_new_file(const std::filesystem::path &path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return {false, errno};
    bool ok = write_all(fd, content);
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) return {true, 0};
    ::unlink(path.c_str());
    return {true, err};
}

}  // namespace ziduve::cli::files
