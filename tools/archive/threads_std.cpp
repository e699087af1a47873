#include <algorithm>
#include <condition_variable>
#include <thread>

#include "threads.h"

namespace ziduve::archive {

struct Mutex::State {
    std::mutex mutex;
};
Mutex::Mutex() : state_(std::make_unique<State>()) {}
Mutex::~Mutex() = default;
void Mutex::lock() { state_->mutex.lock(); }
void Mutex::unlock() { state_->mutex.unlock(); }

struct Condition::State {
    std::condition_variable condition;
};
Condition::Condition() : state_(std::make_unique<State>()) {}
Condition::~Condition() = default;
void Condition::notify_one() { state_->condition.notify_one(); }
void Condition::notify_all() { state_->condition.notify_all(); }
void Condition::wait_once(std::unique_lock<Mutex> &lock) {
    // The same lock, held by `lock`, seen as the std::mutex it is.
    std::unique_lock<std::mutex> held(lock.mutex()->state_->mutex, std::adopt_lock);
    state_->condition.wait(held);
    held.release();
}

struct Thread::State {
    std::thread thread;
};
Thread::Thread(std::function<void()> body) : state_(std::make_unique<State>()) {
    state_->thread = std::thread(std::move(body));
}
Thread::~Thread() = default;
Thread::Thread(Thread &&) noexcept = default;
void Thread::join() { state_->thread.join(); }
unsigned Thread::processors() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace ziduve::archive
