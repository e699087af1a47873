#include <windows.h>

#include <stdexcept>

#include "threads.h"

namespace ziduve::archive {

struct Mutex::State {
    SRWLOCK lock = SRWLOCK_INIT;
};
Mutex::Mutex() : state_(std::make_unique<State>()) {}
Mutex::~Mutex() = default;
void Mutex::lock() { AcquireSRWLockExclusive(&state_->lock); }
void Mutex::unlock() { ReleaseSRWLockExclusive(&state_->lock); }

struct Condition::State {
    CONDITION_VARIABLE condition = CONDITION_VARIABLE_INIT;
};
Condition::Condition() : state_(std::make_unique<State>()) {}
Condition::~Condition() = default;
void Condition::notify_one() { WakeConditionVariable(&state_->condition); }
void Condition::notify_all() { WakeAllConditionVariable(&state_->condition); }
void Condition::wait_once(std::unique_lock<Mutex> &lock) {
    SleepConditionVariableSRW(&state_->condition, &lock.mutex()->state_->lock, INFINITE, 0);
}

struct Thread::State {
    std::function<void()> body;
    HANDLE thread = nullptr;
    static DWORD WINAPI run(void *self) {
        static_cast<State *>(self)->body();
        return 0;
    }
};
Thread::Thread(std::function<void()> body) : state_(std::make_unique<State>()) {
    state_->body = std::move(body);
    state_->thread = CreateThread(nullptr, 0, &State::run, state_.get(), 0, nullptr);
    if (state_->thread == nullptr) throw std::runtime_error("não foi possível criar uma linha de execução");
}
Thread::~Thread() {
    if (state_ && state_->thread != nullptr) CloseHandle(state_->thread);
}
Thread::Thread(Thread &&) noexcept = default;
void Thread::join() {
    WaitForSingleObject(state_->thread, INFINITE);
    CloseHandle(state_->thread);
    state_->thread = nullptr;
}
unsigned Thread::processors() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

}  // namespace ziduve::archive
