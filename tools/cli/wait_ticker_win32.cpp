// The wait indicator's clock on a Windows thread (this compiler's runtime
// has no std::thread).
#include <windows.h>

#include <functional>

#include "wait_ticker_clock.h"

namespace ziduve::cli {

class WaitTicker::Clock::Runner {
public:
    explicit Runner(std::function<void(int)> tick) : tick_(std::move(tick)) {
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (stop_ != nullptr) thread_ = CreateThread(nullptr, 0, &Runner::run, this, 0, nullptr);
    }
    ~Runner() {
        if (thread_ != nullptr) {
            SetEvent(stop_);
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
        }
        if (stop_ != nullptr) CloseHandle(stop_);
    }
    Runner(const Runner &) = delete;
    Runner &operator=(const Runner &) = delete;

private:
    static DWORD WINAPI run(void *self) {
        Runner &c = *static_cast<Runner *>(self);
        for (int seconds = 1; WaitForSingleObject(c.stop_, 1000) == WAIT_TIMEOUT; ++seconds) c.tick_(seconds);
        return 0;
    }

    std::function<void(int)> tick_;
    HANDLE stop_ = nullptr;
    HANDLE thread_ = nullptr;
};

WaitTicker::Clock::Clock(std::function<void(int)> tick) : runner_(std::make_unique<Runner>(std::move(tick))) {}

WaitTicker::Clock::~Clock() = default;

}  // namespace ziduve::cli
