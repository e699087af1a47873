// The wait indicator's clock on a std::thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "cli.h"

namespace ziduve::cli {

class WaitTicker::Clock {
public:
    explicit Clock(std::function<void(int)> tick) : tick_(std::move(tick)), thread_([this] { run(); }) {}
    ~Clock() {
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

WaitTicker::WaitTicker(bool enabled, std::string what, int limit_seconds)
    : what_(std::move(what)), limit_(limit_seconds) {
    if (enabled) clock_ = std::make_unique<Clock>([this](int seconds) { show(seconds); });
}

WaitTicker::~WaitTicker() { stop(); }

void WaitTicker::stop() {
    if (!clock_) return;
    clock_.reset();  // joins the thread
    clear();
}

}  // namespace ziduve::cli
