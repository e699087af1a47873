// The wait indicator: its line, and the clock (one per system) that moves it.
#include <algorithm>
#include <iostream>

#include "cli.h"
#include "wait_ticker_clock.h"

namespace ziduve::cli {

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

void WaitTicker::show(int seconds) {
    std::string line = "\raguardando " + what_ + ": " + std::to_string(seconds) + " s";
    if (limit_ > 0) line += " de " + std::to_string(limit_) + " s";
    width_ = std::max(width_, line.size());
    std::cerr << line << std::flush;
    shown_ = true;
}

void WaitTicker::clear() {
    if (!shown_) return;
    std::cerr << '\r' << std::string(width_, ' ') << '\r' << std::flush;
}

}  // namespace ziduve::cli
