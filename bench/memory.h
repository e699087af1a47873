// Resident memory of a host process over 1,000 commands. Each host runs as
// a program of its own (this program started again with --memory-host), so
// that nothing the benchmark itself holds shows in its figures; its device
// runs in a further process of its own for the same reason.
#pragma once

#include <string>

namespace ziduve::bench {

// VmRSS in KiB at the points of interest; -1 where not measured.
struct MemoryFigures {
    long before = -1;  // library loaded, no command yet
    long first = -1;   // after the first command
    long second = -1;  // after the second
    long cycle = -1;   // after the first round of every kind of command
    long last = -1;    // after the 1,000th
};

// "small": only short commands (status queries). "mixed": a round of status
// queries, 5 KB and 1 MiB sales, a cancellation and a 2 MiB log extraction,
// repeated.
inline constexpr const char *MEMORY_HOST_FLAG = "--memory-host=";
inline constexpr int MEMORY_COMMANDS = 1000;

// Starts the host program for the mode and reads its figures; aborts when
// the host fails.
MemoryFigures measure_memory(const std::string &mode);

// The host program itself: runs the mode, prints its figures, returns the
// exit status.
int run_memory_host(const std::string &mode);

}  // namespace ziduve::bench
