// The wait indicator's clock, one per system: std::thread in
// wait_ticker_posix.cpp, a Windows thread in wait_ticker_win32.cpp (this
// compiler's runtime there has no std::thread).
#pragma once

#include <functional>
#include <memory>

#include "cli.h"

namespace ziduve::cli {

class WaitTicker::Clock {
public:
    // Calls tick(1), tick(2), ... once a second on a thread of its own
    // until destroyed; the destructor waits for the thread.
    explicit Clock(std::function<void(int)> tick);
    ~Clock();
    Clock(const Clock &) = delete;
    Clock &operator=(const Clock &) = delete;

private:
    class Runner;  // the system's thread
    std::unique_ptr<Runner> runner_;
};

}  // namespace ziduve::cli
