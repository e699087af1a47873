// The wait indicator's clock on a std::thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "wait_ticker_clock.h"

namespace ziduve::cli {

class WaitTicker::Clock::Runner {
public:
    explicit Runner(std::function<void(int)> tick) : tick_(std::move(tick)), thread_([this] { run(); }) {}
    ~Runner() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (int seconds = 1;; ++seconds) {
            if (wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) return;
            tick_(seconds);
        }
    }

    std::function<void(int)> tick_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;  // last: it starts once the rest is made
};

WaitTicker::Clock::Clock(std::function<void(int)> tick) : runner_(std::make_unique<Runner>(std::move(tick))) {}

WaitTicker::Clock::~Clock() = default;

}  // namespace ziduve::cli
