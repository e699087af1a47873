#include "instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config.h"

namespace ziduve::hub {

InstanceLock::InstanceLock(const std::string &journal_file) {
    const std::string path = journal_file + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw ConfigError("diário: não foi possível criar " + path + " (" + std::strerror(errno) + ")");
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        char holder[32] = "";
        const ssize_t n = ::pread(fd_, holder, sizeof holder - 1, 0);
        holder[n > 0 ? n : 0] = '\0';
        holder[std::strcspn(holder, "\n")] = '\0';
        ::close(fd_);
        fd_ = -1;
        if (error == EWOULDBLOCK)
            throw ConfigError("o diário " + journal_file + " já está em uso pelo ziduve-hub de pid " +
                              (holder[0] ? std::string(holder) : std::string("desconhecido")) +
                              "; um hub por diário (e por SAT)");
        throw ConfigError("diário: não foi possível travar " + path + " (" + std::strerror(error) + ")");
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock holds without the pid; a second hub is told "desconhecido".
    }
}

InstanceLock::~InstanceLock() {
    // The file stays: removing it would let a third hub lock a new file
    // while a second still waits on the old one.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace ziduve::hub
