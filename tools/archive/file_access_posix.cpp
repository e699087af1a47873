/*
 * Carries the archive's file calls on Linux system calls. A durable replacement goes through them
 * in order: create_beside, write_all, sync_and_close, rename_over, then sync_folder for the new
 * name. These report errno in the generic category, while read_regular_file returns nullopt and
 * leaves the cause in errno for its caller.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::error_code last_error() { return {errno, std::generic_category()}; }
int fd_of(Handle file) { return static_cast<int>(file); }

}  // namespace

std::error_code create_beside(const fs::path &target, fs::path &temporary, Handle &file) {
    std::string name = target.string() + std::string(tools::ATOMIC_TEMP_SUFFIX) + "XXXXXX";
    // mkostemp overwrites the six X in place, so they must end the name and the buffer must be
    // writable.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return last_error();
    temporary = name;
    file = fd;
    return {};
}

std::error_code write_all(Handle file, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take fewer bytes than asked: of 10 bytes with 4 written, the next turn sends
        // the remaining 6.
        const ssize_t n = ::write(fd_of(file), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        if (n == 0) return {ENOSPC, std::generic_category()};
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::error_code sync_and_close(Handle file) {
    std::error_code error;
    // A failed fchmod skips fdatasync, but the close below still runs, and the first error is the
    // one returned.
    if (::fchmod(fd_of(file), 0600) != 0 || ::fdatasync(fd_of(file)) != 0) error = last_error();
    if (::close(fd_of(file)) != 0 && !error) error = last_error();
    return error;
}

void close_quietly(Handle file) { ::close(fd_of(file)); }

std::error_code rename_over(const fs::path &from, const fs::path &to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_error();
}

void remove_quietly(const fs::path &path) { ::unlink(path.c_str()); }

std::error_code sync_folder(const fs::path &folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    // The error is taken before close, which may change errno.
    const std::error_code error = ::fsync(fd) == 0 ? std::error_code() : last_error();
    ::close(fd);
    return error;
}

std::error_code make_folder(const fs::path &folder) {
    return ::mkdir(folder.c_str(), 0750) == 0 || errno == EEXIST ? std::error_code() : last_error();
}

fs::file_type entry_type(const fs::directory_entry &entry, std::error_code &error) {
    return entry.symlink_status(error).type();
}

}  // namespace file_access

std::optional<std::string> read_regular_file(const fs::path &path) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; O_NOFOLLOW makes a link as
    // last component fail.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // The type is asked of the open descriptor, so the file checked is the file read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return std::nullopt;
    }
    std::string out;
    // The size is only a hint for the allocation; the loop reads until end of file.
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace ziduve::archive
