// The wait indicator's line; its clock is one per system.
#include <algorithm>
#include <cstdio>

#include "cli.h"

namespace ziduve::cli {

void WaitTicker::show(int seconds) {
    std::string line = "\raguardando " + what_ + ": " + std::to_string(seconds) + " s";
    if (limit_ > 0) line += " de " + std::to_string(limit_) + " s";
    width_ = std::max(width_, line.size());
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    shown_ = true;
}

void WaitTicker::clear() {
    if (!shown_) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(width_), "");
    std::fflush(stderr);
}

}  // namespace ziduve::cli
