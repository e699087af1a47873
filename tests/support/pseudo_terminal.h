// A pseudo-terminal for tests of the port layers: the slave's path names the
// "device", the test holds the master as the device's end. The slave is
// closed at once, so that only the code under test holds it open.
#pragma once

#include <pty.h>
#include <unistd.h>

#include <string>

namespace ziduve::test {

class PseudoTerminal {
public:
    PseudoTerminal() {
        int slave = -1;
        char name[128];
        if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) return;
        ::close(slave);
        path_ = name;
    }
    ~PseudoTerminal() { hang_up(); }
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    // False when no pair could be had.
    bool ready() const { return master_ >= 0; }
    const std::string &path() const { return path_; }
    int master() const { return master_; }
    // Closes the master: the slave's side sees a hang-up.
    void hang_up() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    std::string path_;
};

}  // namespace ziduve::test
