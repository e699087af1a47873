// The library loaded in this process from a scratch folder, talking to the
// device emulator on a pseudo-terminal that a link in the folder names,
// with its log in a file of the folder. One rig per test: the load routine
// runs once per process.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emulator.h"
#include "ziduve_library.h"

namespace ziduve::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr const char *TEXT_OPEN_FAILED = "Erro ao tentar abrir a porta";
inline constexpr const char *TEXT_TIMEOUT = "Timeout durante a comunicação com o SAT.";
inline constexpr const char *TEXT_REQUEST_TOO_LONG = "Erro: a requisição excede o tamanho máximo aceito pelo SAT.";
inline constexpr const char *ANSWER_42 = "000042|08000|SAT em Operação||";
inline constexpr const char *CODE = "codigo-123";

// Longest reply body that the receive area holds (2 MiB less header,
// checksum byte and terminator) and longest request whose frame fits the
// 1 MiB frame area.
inline constexpr std::size_t MAX_REPLY_BODY = 2097152 - 13 - 1;
inline constexpr std::size_t MAX_REQUEST = 1048576 - 9;

// What goes into vezivevi.ini. An empty port means the emulator's link.
struct IniOptions {
    std::string port{};
    std::optional<bool> keep_open = false;  // nullopt: no KEEP_OPEN line
    bool log_enable = true;
    int log_level = 1;
    std::vector<std::pair<std::string, int>> timeouts{};
};

class Rig {
public:
    explicit Rig(IniOptions ini = {}, bool load = true)
        : link_(dir_.file("sat")), sat_(emu::Options{.link = link_}) {
        write_ini(std::move(ini));
        if (load) this->load();
    }

    void load() { lib_.emplace(); }
    void unload() { lib_.reset(); }
    Library &lib() { return *lib_; }
    emu::Emulator &sat() { return sat_; }
    const ScratchDir &dir() const { return dir_; }
    // The name under which the library opens the device.
    const std::string &port() const { return link_; }
    std::string missing_port() const { return dir_.file("none"); }

    // Rewrites vezivevi.ini; the library re-reads it at each command.
    void write_ini(IniOptions ini) {
        ini_ = std::move(ini);
        std::string text = "[DEBUG]\n";
        text += "LOG_ENABLE = " + std::string(ini_.log_enable ? "1" : "0") + "\n";
        text += "LOG_LEVEL = " + std::to_string(ini_.log_level) + "\n";
        text += "LOG_FILE = \"" + log_path() + "\"\n";
        text += "[DEVICE]\nPORT = \"" + (ini_.port.empty() ? link_ : ini_.port) + "\"\n";
        if (ini_.keep_open) text += "KEEP_OPEN = " + std::string(*ini_.keep_open ? "1" : "0") + "\n";
        if (!ini_.timeouts.empty()) text += "[TIMEOUT]\n";
        for (const auto &[command, seconds] : ini_.timeouts) text += command + " = " + std::to_string(seconds) + "\n";
        write_file(dir_.file("vezivevi.ini"), text);
    }
    IniOptions ini() const { return ini_; }

    std::string log_path() const { return dir_.file("lib.log"); }

    // The log lines written since the last call, each as "TAG|level|message"
    // once its timestamp has been checked and taken off.
    std::vector<std::string> take_log() {
        const std::string text = read_file(log_path());
        const std::string fresh = text.size() > log_seen_ ? text.substr(log_seen_) : std::string();
        log_seen_ = text.size();
        std::vector<std::string> lines;
        std::size_t at = 0;
        while (at < fresh.size()) {
            std::size_t end = fresh.find('\n', at);
            if (end == std::string::npos) end = fresh.size();
            const std::string line = fresh.substr(at, end - at);
            at = end + 1;
            const bool stamped = line.size() > 15 && line[14] == '|' &&
                                 line.find_first_not_of("0123456789") == 14;
            EXPECT_TRUE(stamped) << "line without its 14-digit timestamp: " << line.substr(0, 200);
            lines.push_back(stamped ? line.substr(15) : line);
        }
        return lines;
    }

    // The count-th request the device received (1 is the first).
    emu::Request request(std::size_t count) const {
        auto r = sat_.wait_for_request(count, 3000ms);
        if (!r) {
            ADD_FAILURE() << "request " << count << " never reached the device";
            return {};
        }
        return *r;
    }

    std::string opened() const { return "LIB|info|porta de comunicação (" + link_ + ") aberta."; }
    std::string closed() const { return "LIB|info|porta de comunicação (" + link_ + ") fechada."; }

    // True while someone holds the device's port (the library locks it
    // when it opens it).
    bool port_held() const {
        const int fd = ::open(link_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return errno == EBUSY;
        const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return locked;
    }

private:
    ScratchDir dir_;
    std::string link_;
    emu::Emulator sat_;
    IniOptions ini_;
    std::optional<Library> lib_;
    std::size_t log_seen_ = 0;
};

inline std::string joined(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &l : lines) out += "  " + l.substr(0, 300) + "\n";
    return out;
}

inline bool has_line(const std::vector<std::string> &lines, const std::string &line) {
    for (const std::string &l : lines)
        if (l == line) return true;
    return false;
}

#define EXPECT_LOGGED(lines, line)                                                   \
    EXPECT_TRUE(::ziduve::test::has_line(lines, line)) << "missing: " << (line) << "\nlog:\n" \
                                                       << ::ziduve::test::joined(lines)
#define EXPECT_NOT_LOGGED(lines, line)                                                    \
    EXPECT_FALSE(::ziduve::test::has_line(lines, line)) << "unexpected: " << (line) << "\nlog:\n" \
                                                        << ::ziduve::test::joined(lines)

// Seconds since start, as a double.
inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace ziduve::test
