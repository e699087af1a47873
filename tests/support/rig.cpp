/*
 * Ties the emulator, the configuration file and the library together through one path: the
 * emulator gets link_ as its link and the file names it as the port. The log is read through a
 * mark, log_seen_, that take_log() moves on.
 */
#include "rig.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "failure.h"

namespace ziduve::test {

namespace {

emu::Options emulator_options(std::string link, const RigOptions &options) {
    emu::Options e;
    e.link = std::move(link);
    e.device.activation_code = options.activation_code;
    return e;
}

}  // namespace

Rig::Rig(RigOptions options, Load when) : link_(dir_.file("sat")), sat_(emulator_options(link_, options)) {
    // The file must exist before load(), whose load routine reads it. The options are moved only
    // here, after the emulator has taken its activation code from them.
    write_ini(std::move(options));
    if (when == Load::now) load();
}

void Rig::write_ini(RigOptions options) {
    // Kept as given, with empty fields still empty, so that set_log() can change two values and
    // write the rest again unchanged.
    options_ = std::move(options);
    const RigOptions &o = options_;
    std::string text = "[DEBUG]\n";
    text += "LOG_ENABLE = " + std::string(o.log_enable ? "1" : "0") + "\n";
    text += "LOG_LEVEL = " + std::to_string(o.log_level) + "\n";
    text += "LOG_FILE = \"" + (o.log_file.empty() ? log_path() : o.log_file) + "\"\n";
    text += "[DEVICE]\nPORT = \"" + (o.port.empty() ? link_ : o.port) + "\"\n";
    if (o.keep_open) text += "KEEP_OPEN = " + std::string(*o.keep_open ? "1" : "0") + "\n";
    if (!o.timeouts.empty()) text += "[TIMEOUT]\n";
    for (const auto &[command, seconds] : o.timeouts) text += command + " = " + std::to_string(seconds) + "\n";
    write_file(dir_.file("vezivevi.ini"), text);
}

void Rig::set_log(int level, std::string file) {
    RigOptions o = options_;
    o.log_level = level;
    o.log_file = std::move(file);
    write_ini(std::move(o));
}

LogEntries Rig::take_log() {
    const std::string text = log_text();
    // With the mark at 100 and 160 bytes of log, the last 60 are fresh; a log that has not grown
    // gives no entries.
    const std::string_view fresh = text.size() > log_seen_ ? std::string_view(text).substr(log_seen_) : "";
    log_seen_ = text.size();
    if (!fresh.empty() && !starts_with_timestamp(fresh))
        report_failure("log entry without its 14-digit timestamp: " + std::string(fresh.substr(0, 200)));
    return split_log(fresh);
}

emu::Request Rig::request(std::size_t count) const {
    auto r = sat_.wait_for_request(count, 3000ms);
    if (!r) {
        report_failure("request " + std::to_string(count) + " never reached the device");
        return {};
    }
    return *r;
}

bool Rig::port_held() const {
    const int fd = ::open(link_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // A terminal opened for exclusive use refuses a second open with EBUSY, which also means held.
    if (fd < 0) return errno == EBUSY;
    // A lock taken through another open conflicts with this one even within the same process, so
    // the library's own lock shows here. A lock won by the probe goes when fd is closed.
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return locked;
}

}  // namespace ziduve::test
