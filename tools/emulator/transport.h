// The device's end of the serial line: a pseudo-terminal whose slave side
// the host opens, or a real tty (such as a USB gadget serial port), and a
// symlink that names the line for the host.
#pragma once

#include <string>

namespace ziduve::emu {

class Line {
public:
    // An empty tty path makes the line a pseudo-terminal.
    explicit Line(std::string tty = {});
    ~Line();
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    // Creates a fresh pseudo-terminal pair, or opens the tty; raw mode,
    // non-blocking. Throws std::system_error on failure.
    void connect();
    // Closes the line: for a pseudo-terminal the host sees a hang-up.
    void hang_up();

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool is_pty() const { return tty_.empty(); }
    // Bytes written to the host that it has not read yet (0 for a tty,
    // where this cannot be known).
    int unread_by_host() const;
    // Bytes the host wrote that the device has not read yet.
    int unread_by_device() const;
    // What the host opens: the pty slave's path, or the tty.
    const std::string &path() const { return path_; }

private:
    std::string tty_;
    std::string path_;
    int fd_ = -1;
    // The emulator keeps the slave open itself, so that the master does not
    // report a hang-up each time the host closes the port.
    int slave_fd_ = -1;
};

// A symlink kept pointing at the line's current path.
class PortLink {
public:
    explicit PortLink(std::string path) : path_(std::move(path)) {}
    ~PortLink() { remove(); }
    PortLink(const PortLink &) = delete;
    PortLink &operator=(const PortLink &) = delete;

    // Replaces the link atomically. Throws std::system_error on failure.
    void point_at(const std::string &target);
    // Removes the link if it is still ours.
    void remove();
    const std::string &path() const { return path_; }

private:
    std::string path_;
    std::string target_;
};

}  // namespace ziduve::emu
