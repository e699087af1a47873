/*
 * Takes its figures from the system's clocks and from /proc, so it needs Linux. The descriptor
 * maps are normalised to names that stay the same from one snapshot to the next, which lets a
 * caller compare two of them for a leak.
 */
#include "probes.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>

namespace ziduve::test {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::map<std::string, int> open_descriptors() {
    std::map<std::string, int> targets;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return targets;
    // Reading the folder needs a descriptor of its own, which is listed too and must not be
    // counted.
    const int own = dirfd(dir);
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own) continue;
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        // A descriptor that another thread closes during the walk no longer resolves, and is left
        // out.
        if (n < 0) continue;
        std::string what(target, static_cast<std::size_t>(n));
        // A file replaced on disk while open (a rebuilt program) is the same descriptor.
        static constexpr std::string_view deleted = " (deleted)";
        if (what.ends_with(deleted)) what.resize(what.size() - deleted.size());
        // Pipes and sockets carry a number of their own, as in "pipe:[123]"; without it, two of
        // them count as "pipe" twice.
        if (what.rfind("/dev/pts/", 0) == 0) what = "/dev/pts/*";
        else if (what.rfind("pipe:", 0) == 0) what = "pipe";
        else if (what.rfind("socket:", 0) == 0) what = "socket";
        ++targets[what];
    }
    closedir(dir);
    return targets;
}

std::map<std::string, int> host_descriptors() {
    std::map<std::string, int> targets = open_descriptors();
    for (const char *emulator_own : {"/dev/ptmx", "/dev/pts/*", "anon_inode:[eventfd]"}) {
        auto it = targets.find(emulator_own);
        if (it != targets.end() && --it->second == 0) targets.erase(it);
    }
    return targets;
}

std::string describe(const std::map<std::string, int> &descriptors) {
    std::string out;
    for (const auto &[what, count] : descriptors) out += what + " x" + std::to_string(count) + "\n";
    return out;
}

long resident_kib() {
    // The line reads like "VmRSS:   5120 kB": strtol starts after the six characters of the label,
    // skips the blanks and stops at the unit.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

bool under_valgrind() {
    // Valgrind preloads libraries with "vgpreload" in their file names, and these show among the
    // process's mappings.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("vgpreload") != std::string::npos) return true;
    return false;
}

}  // namespace ziduve::test
