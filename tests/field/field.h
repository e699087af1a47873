// What the field-fault tests share beside the host rig (rig.h: the scratch
// folder, the device emulator behind a link in it, vezivevi.ini, the library
// loaded in this process when a test asks for it): hosts started as
// separate processes (the command-line tool), and sale documents.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fields.h"
#include "process.h"
#include "rig.h"

namespace ziduve::field {

using namespace std::chrono_literals;
using test::Clock;
using test::CODE;
using test::field_of;
using test::Load;
using test::Rig;

// The example sale, or the same document carrying a comment that brings it
// to `size` characters of random Base64 (it compresses to about three
// quarters of that, so its request is as long as a sale gets).
inline std::string sale_document(std::size_t size = 0) {
    std::string xml = test::read_file(ZIDUVE_EXAMPLES_DIR "/cfe-venda.xml");
    if (size <= xml.size()) return xml;
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 random(12345);
    std::string filler = "<!-- ";
    const std::size_t at = xml.find("<CFe>");
    while (filler.size() + xml.size() + 4 < size) filler += ALPHABET[random() % 64];
    filler += " -->";
    xml.insert(at, filler);
    return xml;
}

// A host process: the command-line tool, started in the scratch folder
// (spawn_program: the caller's environment less its ZIDUVE_ variables) with
// the activation code and its standard output on a pipe.
class Host {
public:
    Host(const std::filesystem::path &dir, const std::vector<std::string> &args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> command = {ZIDUVE_CLI_PATH};
        command.insert(command.end(), args.begin(), args.end());
        pid_ = test::spawn_program(command, dir, out[1], -1, {std::string("ZIDUVE_CODIGO_ATIVACAO=") + CODE});
        ::close(out[1]);
        out_ = out[0];
    }
    ~Host() {
        if (pid_ > 0) kill_now();
        if (out_ >= 0) ::close(out_);
    }
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    pid_t pid() const { return pid_; }
    bool running() const {
        siginfo_t info{};
        return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }
    void kill_now() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        test::wait_exit(pid_);
        pid_ = -1;
    }

    // Waits for the end; the exit status (128 + signal when killed) and
    // what it wrote.
    std::pair<int, std::string> finish(std::chrono::seconds limit = 60s) {
        std::string text;
        const auto deadline = Clock::now() + limit;
        char chunk[65536];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
        }
        if (pid_ <= 0) return {-1, text};
        const int status = test::wait_exit(pid_);
        pid_ = -1;
        return {status, text};
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// Writes the document into the rig's folder under name, for a host's @name.
inline std::string document(const Rig &rig, const std::string &name, const std::string &content) {
    test::write_file(rig.dir().file(name), content);
    return "@" + name;
}

}  // namespace ziduve::field
