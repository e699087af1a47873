/*
 * Writes the new content to a temporary file in the target's own folder, then renames it over the
 * target, so whoever opens the name finds one whole version. The clean-up function recognises
 * leftovers by the same suffix and six-character tail, so both must build names alike.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace ziduve::tools {

namespace {

bool write_all(int fd, std::string_view text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // A write of 0 bytes sets no errno, so one is chosen here; otherwise the caller would
        // report a stale error or loop forever.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string folder_of(const std::string &path) {
    const std::filesystem::path p(path);
    return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

}  // namespace

std::error_code replace_file_atomically(const std::string &path, std::string_view content, mode_t mode) {
    std::string temp = path + std::string(ATOMIC_TEMP_SUFFIX) + "XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return {errno, std::generic_category()};
    bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, content) && ::fsync(fd) == 0;
    // Saved before close and unlink can overwrite errno; it has meaning only when ok is false.
    int error = errno;
    if (::close(fd) != 0 && ok) ok = false, error = errno;
    if (ok && std::rename(temp.c_str(), path.c_str()) != 0) ok = false, error = errno;
    if (!ok) {
        ::unlink(temp.c_str());
        return {error, std::generic_category()};
    }
    // The rename is durable only once the folder is.
    const int dir = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // By now the rename is done: an error from here on concerns only its durability, and path
    // already holds the new content.
    if (dir < 0) return {errno, std::generic_category()};
    const bool synced = ::fsync(dir) == 0;
    error = errno;
    ::close(dir);
    return synced ? std::error_code{} : std::error_code{error, std::generic_category()};
}

void remove_atomic_leftovers(const std::string &path) {
    namespace fs = std::filesystem;
    const std::string prefix = fs::path(path).filename().string() + std::string(ATOMIC_TEMP_SUFFIX);
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(folder_of(path), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
            fs::remove(entry.path(), ec);
    }
}

}  // namespace ziduve::tools
