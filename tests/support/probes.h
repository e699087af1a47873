// What a host process can see of itself: its open descriptors, resident
// memory and CPU time, and the time that a call took.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace ziduve::test {

using Clock = std::chrono::steady_clock;

// Seconds since start.
double seconds_since(Clock::time_point start);

// CPU time that the calling thread has used, in seconds.
double thread_cpu_seconds();

// The process's open descriptors by what they refer to, one count per
// target. Pseudo-terminal slaves are counted together, since the port's
// number changes each time the device is plugged anew.
std::map<std::string, int> open_descriptors();

// open_descriptors() less those of an emulator in this process: the
// pseudo-terminal master, the slave that it keeps open itself and its
// wake-up event.
std::map<std::string, int> host_descriptors();

// One "target xN" line per target.
std::string describe(const std::map<std::string, int> &descriptors);

// Resident memory of the process in KiB (VmRSS), -1 when unknown.
long resident_kib();

// True under valgrind, whose own memory makes resident size meaningless.
bool under_valgrind();

}  // namespace ziduve::test
