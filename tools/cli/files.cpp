// What documents.cpp's file calls build on the system's own
// (files_posix.cpp, files_win32.cpp).
#include <cerrno>
#include <system_error>

#include "files_platform.h"

namespace ziduve::cli::files {

Written write_new_file(const std::filesystem::path &path, std::string_view content) {
    const int fd = open_new_file(path);
    if (fd < 0) return {false, errno};
    bool ok = true;
    int err = 0;
    while (ok && !content.empty()) {
        const long n = write_some(fd, content);
        if (n <= 0) {
            ok = false;
            err = n < 0 ? errno : EIO;  // nothing written: the device takes no more
        } else {
            content.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    if (close_file(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) return {true, 0};
    std::error_code ignored;  // a file that cannot be removed stays; err says why it is incomplete
    std::filesystem::remove(path, ignored);
    return {true, err};
}

}  // namespace ziduve::cli::files
