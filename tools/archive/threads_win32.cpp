/*
 * Runs Monitor and Thread on Win32 primitives: a slim lock shared by indexed condition variables,
 * and a thread handle that join() or the destructor closes.
 */
#include <windows.h>

#include <stdexcept>

#include "threads.h"

namespace ziduve::archive {

struct Monitor::State {
    SRWLOCK lock = SRWLOCK_INIT;
    std::unique_ptr<CONDITION_VARIABLE[]> conditions;
};
Monitor::Monitor(unsigned conditions) : state_(std::make_unique<State>()) {
    // Value-initialised: all zero, which is CONDITION_VARIABLE_INIT.
    state_->conditions = std::make_unique<CONDITION_VARIABLE[]>(conditions);
}
Monitor::~Monitor() = default;
void Monitor::lock() { AcquireSRWLockExclusive(&state_->lock); }
void Monitor::unlock() { ReleaseSRWLockExclusive(&state_->lock); }
void Monitor::notify_one(unsigned which) { WakeConditionVariable(&state_->conditions[which]); }
void Monitor::notify_all(unsigned which) { WakeAllConditionVariable(&state_->conditions[which]); }
// The final 0 tells Windows that the lock is held exclusively, as lock() takes it.
void Monitor::wait_once(std::unique_lock<Monitor> &, unsigned which) {
    // The caller holds this monitor's lock; it is released while asleep.
    SleepConditionVariableSRW(&state_->conditions[which], &state_->lock, INFINITE, 0);
}

struct Thread::State {
    // The new thread reaches this through a raw State pointer. Being on the heap, State keeps its
    // address when the Thread object is moved.
    std::function<void()> body;
    HANDLE thread = nullptr;
    static DWORD WINAPI run(void *self) {
        static_cast<State *>(self)->body();
        return 0;
    }
};
Thread::Thread(std::function<void()> body) : state_(std::make_unique<State>()) {
    state_->body = std::move(body);
    // The body must be stored first, since the thread may run before CreateThread returns.
    state_->thread = CreateThread(nullptr, 0, &State::run, state_.get(), 0, nullptr);
    if (state_->thread == nullptr) throw std::runtime_error("não foi possível criar uma linha de execução");
}
Thread::~Thread() {
    // state_ is null in a Thread that was moved from.
    if (state_ && state_->thread != nullptr) CloseHandle(state_->thread);
}
Thread::Thread(Thread &&) noexcept = default;
void Thread::join() {
    WaitForSingleObject(state_->thread, INFINITE);
    CloseHandle(state_->thread);
    // Keeps the destructor from closing the handle a second time.
    state_->thread = nullptr;
}
unsigned Thread::processors() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

}  // namespace ziduve::archive
