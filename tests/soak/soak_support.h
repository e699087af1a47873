// The settings of the long runs, read from the environment.
#pragma once

#include <cstdlib>

namespace ziduve::soak {

// The positive whole number in the variable, or fallback.
inline long env_number(const char *name, long fallback) {
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    return (*end == '\0' && v > 0) ? v : fallback;
}

}  // namespace ziduve::soak
