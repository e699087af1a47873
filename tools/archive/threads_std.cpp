/*
 * Runs Monitor and Thread on the standard library: a mutex with an array of condition variables
 * chosen by index, and a std::thread that starts its body on construction.
 */
#include <algorithm>
#include <condition_variable>
#include <thread>

#include "threads.h"

namespace ziduve::archive {

struct Monitor::State {
    std::mutex mutex;
    std::unique_ptr<std::condition_variable[]> conditions;
};
Monitor::Monitor(unsigned conditions) : state_(std::make_unique<State>()) {
    state_->conditions = std::make_unique<std::condition_variable[]>(conditions);
}
Monitor::~Monitor() = default;
void Monitor::lock() { state_->mutex.lock(); }
void Monitor::unlock() { state_->mutex.unlock(); }
void Monitor::notify_one(unsigned which) { state_->conditions[which].notify_one(); }
void Monitor::notify_all(unsigned which) { state_->conditions[which].notify_all(); }
void Monitor::wait_once(std::unique_lock<Monitor> &, unsigned which) {
    // The lock the caller holds, seen as the std::mutex it is.
    std::unique_lock<std::mutex> as_std(state_->mutex, std::adopt_lock);
    state_->conditions[which].wait(as_std);
    // Drops ownership without unlocking. The caller's own lock still covers the mutex, and letting
    // as_std unlock it too would release it twice.
    as_std.release();
}

struct Thread::State {
    std::thread thread;
};
Thread::Thread(std::function<void()> body) : state_(std::make_unique<State>()) {
    state_->thread = std::thread(std::move(body));
}
// A std::thread still joinable here ends the program, so join() must come first.
Thread::~Thread() = default;
Thread::Thread(Thread &&) noexcept = default;
void Thread::join() { state_->thread.join(); }
unsigned Thread::processors() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace ziduve::archive
