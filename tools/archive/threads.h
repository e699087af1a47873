// The worker threads of the archive's check and what they share: std::thread
// and std::mutex on Linux (threads_std.cpp); Windows' own threads, slim
// locks and condition variables on Windows (threads_win32.cpp), where this
// compiler's runtime has no std::thread nor std::mutex.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace ziduve::archive {

// A lock (for std::lock_guard and std::unique_lock) and the conditions its
// holder may wait on, numbered from 0. Neither copied nor moved.
class Monitor {
public:
    explicit Monitor(unsigned conditions = 0);
    ~Monitor();
    void lock();
    void unlock();
    // Waits on condition `which`, the lock `held` holds released meanwhile,
    // until `ready()` holds.
    template <class Predicate>
    void wait(std::unique_lock<Monitor> &held, unsigned which, Predicate ready) {
        while (!ready()) wait_once(held, which);
    }
    void notify_one(unsigned which);
    void notify_all(unsigned which);

private:
    void wait_once(std::unique_lock<Monitor> &held, unsigned which);
    struct State;
    std::unique_ptr<State> state_;
};

// A thread running `body`; join() before it is destroyed. Moved, never
// copied.
class Thread {
public:
    explicit Thread(std::function<void()> body);
    ~Thread();
    Thread(Thread &&) noexcept;
    void join();

    // Processors there are to work on; at least 1.
    static unsigned processors();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace ziduve::archive
