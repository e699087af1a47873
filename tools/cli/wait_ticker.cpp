// The wait indicator's line; its clock is one per system.
#include <algorithm>
#include <iostream>

#include "cli.h"

namespace ziduve::cli {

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
