// The pieces that the long-running tests share: a device emulator on a
// pseudo-terminal behind a short link, the library loaded against it, and
// probes of the process's open descriptors and resident memory.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator.h"
#include "ziduve_library.h"

namespace ziduve::soak {

inline constexpr const char *TIMEOUT_TEXT = "Timeout durante a comunicação com o SAT.";
inline constexpr const char *OPEN_FAILED_TEXT = "Erro ao tentar abrir a porta";

// The device and the library as a host sees them: the current directory
// holds the device's link and vezivevi.ini naming it, and the library is
// loaded after the file is written, so its load routine reads it.
class DeviceBench {
public:
    explicit DeviceBench(emu::IniSettings settings = {})
        : sat_(emu::Options{.link = scratch_.file("sat")}), settings_(std::move(settings)) {
        write_ini();
        lib_.emplace();
    }

    emu::Emulator &sat() { return sat_; }
    test::Library &lib() { return *lib_; }
    const std::filesystem::path &dir() const { return scratch_.path(); }
    std::string port() const { return sat_.path(); }

    emu::IniSettings &settings() { return settings_; }
    // Rewrites vezivevi.ini from settings(); the library re-reads it at the
    // start of every command.
    void write_ini() { sat_.write_ini(scratch_.path(), settings_); }

private:
    test::ScratchDir scratch_;  // short enough for the held port name
    emu::Emulator sat_;
    emu::IniSettings settings_;
    std::optional<test::Library> lib_;  // last: unloaded first, closing its port
};

// The process's open descriptors by what they refer to, one count per
// target. Pseudo-terminal slaves are counted together, since the port's
// number changes each time the device is plugged anew.
inline std::map<std::string, int> open_descriptors() {
    std::map<std::string, int> targets;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return targets;
    const int own = dirfd(dir);
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own) continue;
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n < 0) continue;
        std::string what(target, static_cast<std::size_t>(n));
        // A file replaced on disk while open (a rebuilt program) is the same descriptor.
        static constexpr std::string_view deleted = " (deleted)";
        if (what.ends_with(deleted)) what.resize(what.size() - deleted.size());
        if (what.rfind("/dev/pts/", 0) == 0) what = "/dev/pts/*";
        else if (what.rfind("pipe:", 0) == 0) what = "pipe";
        else if (what.rfind("socket:", 0) == 0) what = "socket";
        ++targets[what];
    }
    closedir(dir);
    return targets;
}

// open_descriptors() less the emulator's own: the pseudo-terminal master,
// the slave that it keeps open itself and its wake-up event.
inline std::map<std::string, int> host_descriptors() {
    std::map<std::string, int> targets = open_descriptors();
    for (const char *emulator_own : {"/dev/ptmx", "/dev/pts/*", "anon_inode:[eventfd]"}) {
        auto it = targets.find(emulator_own);
        if (it != targets.end() && --it->second == 0) targets.erase(it);
    }
    return targets;
}

inline std::string describe(const std::map<std::string, int> &targets) {
    std::string out;
    for (const auto &[what, count] : targets) out += what + " x" + std::to_string(count) + "\n";
    return out;
}

// Resident memory of the process in KiB, from /proc/self/status.
inline long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// True under valgrind, whose own memory makes resident size meaningless.
inline bool under_valgrind() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("vgpreload") != std::string::npos) return true;
    return false;
}

inline long env_number(const char *name, long fallback) {
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    return (*end == '\0' && v > 0) ? v : fallback;
}

}  // namespace ziduve::soak
