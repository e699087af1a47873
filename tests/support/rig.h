// The host rig: the library loaded in this process from a scratch folder
// that is the current directory, talking to the device emulator on a
// pseudo-terminal that a link in the folder names, with its log in a file
// of the folder. One rig at a time per process: the library's state is the
// process's own.
//
//   Rig rig({.keep_open = false});              // vezivevi.ini written, library loaded
//   rig.sat().script(Behaviour::silent());
//   EXPECT_STREQ(rig.lib().ConsultarSAT(42), TEXT_TIMEOUT);
//   EXPECT_LOGGED(rig.take_log(), rig.closed());
//
// Used by the tests (failures go to GoogleTest, report_to_gtest.cpp) and
// by the benchmarks (failures stop the program).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulator.h"
#include "library.h"
#include "log_entries.h"
#include "probes.h"
#include "result_texts.h"
#include "scratch_dir.h"
#include "wire.h"

namespace ziduve::test {

using namespace std::chrono_literals;

// The library's result texts, by the names that it gives them.
using ziduve::TEXT_COMPRESSION_FAILED;
using ziduve::TEXT_NO_PORT_FOUND;
using ziduve::TEXT_NO_PORT_HELD;
using ziduve::TEXT_OPEN_FAILED;
using ziduve::TEXT_OUT_OF_MEMORY;
using ziduve::TEXT_REQUEST_TOO_LONG;
using ziduve::TEXT_TIMEOUT;
using ziduve::VERSION_BANNER;

inline constexpr const char *CODE = "codigo-123";
inline constexpr const char *ANSWER_42 = "000042|08000|SAT em Operação||";
// What the log writes in place of an activation code.
inline constexpr const char *MASK = "********";

// Longest reply body that the receive area holds (2 MiB less header,
// checksum byte and terminator), longest request whose frame fits the
// 1 MiB frame area, and longest text argument that a work copy keeps.
inline constexpr std::size_t MAX_REPLY_BODY = 2097152 - 13 - 1;
inline constexpr std::size_t MAX_REQUEST = 1048576 - 9;
inline constexpr std::size_t WORK_COPY_TEXT = 1048575;

// What goes into vezivevi.ini, and the device behind it.
struct RigOptions {
    std::string port{};                    // empty: the emulator's link
    std::optional<bool> keep_open = true;  // nullopt: no KEEP_OPEN line
    bool log_enable = true;
    int log_level = 1;
    std::string log_file{};                               // empty: the rig's log file; or "stdout", "stderr"
    std::vector<std::pair<std::string, int>> timeouts{};  // {"ConsultarSAT", 3}, ...
    // The device starts activated with this code (nullopt: not activated).
    // Read when the rig is made only.
    std::optional<std::string> activation_code = std::string(CODE);
};

enum class Load { now, later };

class Rig {
public:
    explicit Rig(RigOptions options = {}, Load when = Load::now);
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    // Loads the library (its load routine reads vezivevi.ini then), or
    // unloads it (its unload routine closes the port).
    void load() { lib_.emplace(); }
    void unload() { lib_.reset(); }
    Library &lib() { return *lib_; }
    emu::Emulator &sat() { return sat_; }
    const ScratchDir &dir() const { return dir_; }

    // The name under which the library opens the device, and one that
    // names no device.
    const std::string &port() const { return link_; }
    std::string missing_port() const { return dir_.file("none"); }

    // Rewrites vezivevi.ini; the library re-reads it at each command.
    void write_ini(RigOptions options);
    const RigOptions &options() const { return options_; }
    // The same file with another log level and target (empty: the log file).
    void set_log(int level, std::string file = {});

    // The rig's log file (the library writes it while LOG_FILE is empty in
    // the options) and all of its text.
    std::string log_path() const { return dir_.file("lib.log"); }
    std::string log_text() const { return read_file(log_path()); }
    // The log entries written since the last call (log_entries.h); an entry
    // without its timestamp is reported.
    LogEntries take_log();

    // The count-th request that the device received (1 is the first),
    // waited for up to three seconds; reported when it does not come.
    emu::Request request(std::size_t count) const;
    std::size_t request_count() const { return sat_.request_count(); }

    // The entries of the port opened and closed.
    std::string opened() const { return "LIB|info|porta de comunicação (" + link_ + ") aberta."; }
    std::string closed() const { return "LIB|info|porta de comunicação (" + link_ + ") fechada."; }

    // True while someone holds the device's port (the library locks it
    // when it opens it).
    bool port_held() const;

private:
    ScratchDir dir_;
    // The library opens the device by a link in the scratch folder: a link
    // that is gone stays gone, where the number of a closed pseudo-terminal
    // may soon name another test's device.
    std::string link_;
    emu::Emulator sat_;
    RigOptions options_;
    std::optional<Library> lib_;  // last: unloaded first, closing its port
    std::size_t log_seen_ = 0;
};

}  // namespace ziduve::test
