// The wait indicator's clock on a Windows thread (this compiler's runtime
// has no std::thread).
#include <windows.h>

#include <functional>

#include "cli.h"

namespace ziduve::cli {

class WaitTicker::Clock {
public:
    explicit Clock(std::function<void(int)> tick) : tick_(std::move(tick)) {
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (stop_ != nullptr) thread_ = CreateThread(nullptr, 0, &Clock::run, this, 0, nullptr);
    }
    ~Clock() {
        if (thread_ != nullptr) {
            SetEvent(stop_);
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
        }
        if (stop_ != nullptr) CloseHandle(stop_);
    }
    Clock(const Clock &) = delete;
    Clock &operator=(const Clock &) = delete;

private:
    static DWORD WINAPI run(void *self) {
        Clock &c = *static_cast<Clock *>(self);
        for (int seconds = 1; WaitForSingleObject(c.stop_, 1000) == WAIT_TIMEOUT; ++seconds) c.tick_(seconds);
        return 0;
    }

    std::function<void(int)> tick_;
    HANDLE stop_ = nullptr;
    HANDLE thread_ = nullptr;
};

WaitTicker::WaitTicker(bool enabled, std::string what, int limit_seconds)
    : what_(std::move(what)), limit_(limit_seconds) {
    if (enabled) clock_ = std::make_unique<Clock>([this](int seconds) { show(seconds); });
}

WaitTicker::~WaitTicker() { stop(); }

void WaitTicker::stop() {
    if (!clock_) return;
    clock_.reset();  // waits for the thread
    clear();
}

}  // namespace ziduve::cli
