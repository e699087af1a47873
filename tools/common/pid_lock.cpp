#include "pid_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace ziduve::tools {

std::variant<PidLock, PidLockRefusal> PidLock::take(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return PidLockRefusal{PidLockRefusal::OpenFailed, "", errno};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        char holder[32] = "";
        const ssize_t n = ::pread(fd, holder, sizeof holder - 1, 0);
        holder[n > 0 ? n : 0] = '\0';
        holder[std::strcspn(holder, "\r\n")] = '\0';
        ::close(fd);
        if (error == EWOULDBLOCK) return PidLockRefusal{PidLockRefusal::Held, holder, error};
        return PidLockRefusal{PidLockRefusal::LockFailed, "", error};
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock holds without the pid.
    }
    return PidLock(fd);
}

PidLock::PidLock(PidLock &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PidLock::~PidLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace ziduve::tools
