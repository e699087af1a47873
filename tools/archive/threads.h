// The worker threads of the archive's check and what they share: std::thread
// and std::mutex on Linux (threads_std.cpp); Windows' own threads, slim
// locks and condition variables on Windows (threads_win32.cpp), where this
// compiler's runtime has no std::thread nor std::mutex.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace ziduve::archive {

// A lock for std::lock_guard and std::unique_lock.
class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;
    void lock();
    void unlock();

private:
    friend class Condition;
    struct State;
    std::unique_ptr<State> state_;
};

class Condition {
public:
    Condition();
    ~Condition();
    Condition(const Condition &) = delete;
    Condition &operator=(const Condition &) = delete;
    // Waits, the lock released meanwhile, until `ready()` holds.
    template <class Predicate>
    void wait(std::unique_lock<Mutex> &lock, Predicate ready) {
        while (!ready()) wait_once(lock);
    }
    void notify_one();
    void notify_all();

private:
    void wait_once(std::unique_lock<Mutex> &lock);
    struct State;
    std::unique_ptr<State> state_;
};

// A thread running `body`; join() before it is destroyed.
class Thread {
public:
    explicit Thread(std::function<void()> body);
    ~Thread();
    Thread(Thread &&) noexcept;
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;
    void join();

    // Processors there are to work on; at least 1.
    static unsigned processors();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace ziduve::archive
