// An exclusive lock, held for a process' life, on a file that holds the
// holder's pid: one hub per journal, one emulator per state file. The
// kernel drops the lock with the process, however it ends. The file stays:
// removing it would let a third process lock a new file while a second
// still waits on the old one.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace ziduve::tools {

// Why a lock was not taken.
struct PidLockRefusal {
    enum Cause { Held, OpenFailed, LockFailed } cause;
    std::string holder;  // Held: the holder's pid as its file has it; empty when unknown
    int error = 0;       // OpenFailed, LockFailed: the errno
};

class PidLock {
public:
    // Opens path (made with mode 0600 when missing; a symbolic link is
    // refused), locks it without waiting and writes this process' pid into
    // it. A pid that cannot be written leaves the lock held, and the next
    // taker is told of a holder unknown.
    static std::variant<PidLock, PidLockRefusal> take(const std::string &path);
    // take, or throw the exception that refused(refusal) makes: the owner's
    // words for a lock not taken.
    template <typename Refused>
    static PidLock take_or_throw(const std::string &path, Refused refused) {
        auto taken = take(path);
        if (auto *lock = std::get_if<PidLock>(&taken)) return std::move(*lock);
        throw refused(std::get<PidLockRefusal>(taken));
    }

    PidLock(PidLock &&other) noexcept;
    PidLock &operator=(PidLock &&other) = delete;
    ~PidLock();  // releases the lock

private:
    explicit PidLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace ziduve::tools
