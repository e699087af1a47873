// A SAT device on a serial line, in-process: for tests of the library and
// for the ziduve-emulator program.
//
//   ziduve::emu::Emulator sat({.link = (dir / "sat").string()});
//   sat.write_ini(dir);                        // vezivevi.ini with PORT = the link
//   sat.script(Behaviour{.before = {Prefix::bad_checksum(300ms)}});
//   ... the library sends a command ...
//   auto req = sat.wait_for_request(1, 2s);    // the first request
//   EXPECT_EQ(req->command, "ConsultarSAT");
//
// The emulator answers on a thread of its own; every member function may be
// called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device.h"
#include "faults.h"

namespace ziduve::emu {

// One request frame as the device received it (frames with a bad checksum
// are not requests: they are dropped and counted in bad_frames()).
struct Request {
    std::string frame;  // the whole frame, header and checksum included
    uint8_t seq = 0;
    std::string data;  // the frame's data bytes
    std::string text;  // the request text (for a sale: its prefix up to the third pipe)
    std::optional<int32_t> session;
    std::string command;
    std::vector<std::string> args;             // the fields behind the command
    std::optional<std::string> sale_document;  // a sale's document, inflated
    std::optional<std::string> reply;          // the reply body framed for it, if any
    std::chrono::steady_clock::time_point received;
};

struct Options {
    std::string tty{};   // serve this tty instead of a new pseudo-terminal
    std::string link{};  // keep a symlink at this path pointing at the port
    DeviceOptions device{};
    // Called on the emulator's thread after each request has been answered.
    std::function<void(const Request &)> on_request{};
    // Called on the emulator's thread for bytes of the line that were no
    // request: noise, frames with a bad checksum, frames left incomplete.
    std::function<void(const DroppedBytes &)> on_dropped{};
    // Faults by command (CommandFault), ahead of the script.
    std::vector<CommandFault> faults{};
    // A line hung up by a behaviour (hang_up, an unplug fault) comes back
    // this long after as a fresh port behind the same link; nullopt: it
    // stays unplugged until plug().
    std::optional<std::chrono::milliseconds> replug_after{};
    // Called on the emulator's thread with the port's path each time a
    // fresh port comes up after the first (plug(), a replug, a tty reopened).
    std::function<void(const std::string &)> on_plugged{};
};

// What write_ini writes into vezivevi.ini.
struct IniSettings {
    std::string port{};                    // empty: the emulator's path()
    std::optional<bool> keep_open = true;  // nullopt: no KEEP_OPEN line (the reader's default)
    bool log_enable = false;
    int log_level = 1;
    std::string log_file{};
    std::vector<std::pair<std::string, int>> timeouts{};  // {"ConsultarSAT", 3}, ...
};

// Writes dir/vezivevi.ini from the library's settings table, each key that
// settings gives in the table's order; port must not be empty here. Throws
// std::invalid_argument for a value that the file cannot hold (a quote or
// a line break) or a timeout of a command that the library does not know,
// and std::system_error when the file cannot be written.
std::filesystem::path write_ini(const std::filesystem::path &dir, const IniSettings &settings);

class Emulator {
public:
    // Creates the line (and the link) and starts answering. Throws
    // std::system_error when the line cannot be set up and
    // std::runtime_error when the state file cannot be read.
    explicit Emulator(Options options = {});
    ~Emulator();
    Emulator(const Emulator &) = delete;
    Emulator &operator=(const Emulator &) = delete;

    // The path the library opens: the link when there is one, else the port.
    std::string path() const;
    // The port itself: the current pty slave (new after each plug()) or the tty.
    std::string port_path() const;

    // ---- Scripting: each request takes the next scripted behaviour, or
    // the default one when the script is used up.
    void script(Behaviour behaviour);
    void set_default(Behaviour behaviour);
    void clear_script();  // and the default back to a plain answer
    // One more fault by command, behind those given so far (Options::faults
    // first); clear_script() leaves faults alone.
    void add_fault(CommandFault fault);

    // ---- Requests received, oldest first.
    std::vector<Request> requests() const;
    std::size_t request_count() const;
    // Waits until `count` requests have come in; returns the count-th (the
    // first is 1), or nullopt on timeout.
    std::optional<Request> wait_for_request(std::size_t count, std::chrono::milliseconds timeout) const;
    void clear_requests();
    std::size_t bad_frames() const;

    // ---- The line.
    void unplug();       // hang up: the host's port goes dead; the link stays, leading nowhere
    void plug();         // a fresh port behind the same link
    void remove_port();  // unplug and remove the link
    bool plugged() const;
    // Stops (or resumes) reading from the line: the host's writes fill the
    // line's buffer (about 17 KB on a Linux pty) and then block.
    void set_reading(bool on);
    // Bytes the host has written that the device has not read yet: while
    // it does not read, a sign that a request is on its way to it.
    std::size_t unread_input();

    // A copy of the device's state.
    DeviceState device_state() const;

    // vezivevi.ini for this emulator (PORT = path() unless settings say otherwise).
    std::filesystem::path write_ini(const std::filesystem::path &dir, IniSettings settings = {}) const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ziduve::emu
