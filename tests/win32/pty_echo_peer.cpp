// Linux side of the Windows serial tests: a pseudo-terminal whose far end
// echoes every byte it receives, reachable from wine under the names given
// (each a symlink to the terminal, e.g. $WINEPREFIX/dosdevices/com5).
//
//   pty_echo_peer READY_FILE LINK...
//
// Writes READY_FILE once the links are in place, echoes until SIGTERM or
// SIGINT, then removes the links. Built for the host, not for Windows.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_stop(int) { stop_requested = 1; }

[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "pty_echo_peer: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

bool write_all(int fd, const char *data, std::size_t count) {
    while (count > 0) {
        const ssize_t n = write(fd, data, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s READY_FILE LINK...\n", argv[0]);
        return 2;
    }
    const char *ready_file = argv[1];
    std::vector<const char *> links(argv + 2, argv + argc);

    struct sigaction action {};
    action.sa_handler = on_stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) die("posix_openpt");
    if (grantpt(master) != 0 || unlockpt(master) != 0) die("grantpt/unlockpt");
    const char *slave_path = ptsname(master);
    if (slave_path == nullptr) die("ptsname");

    // Held open for the whole run: without a slave the master reports a
    // hang-up between the test's opens. Raw, so that no byte is changed.
    const int slave = open(slave_path, O_RDWR | O_NOCTTY);
    if (slave < 0) die("open slave");
    termios raw{};
    if (tcgetattr(slave, &raw) != 0) die("tcgetattr");
    cfmakeraw(&raw);
    if (tcsetattr(slave, TCSANOW, &raw) != 0) die("tcsetattr");

    for (const char *link : links) {
        unlink(link);
        if (symlink(slave_path, link) != 0) die(link);
    }
    const int ready = open(ready_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (ready < 0) die(ready_file);
    write_all(ready, slave_path, std::strlen(slave_path));
    close(ready);

    char buffer[4096];
    while (!stop_requested) {
        pollfd watch{master, POLLIN, 0};
        const int r = poll(&watch, 1, 200);
        if (r < 0) {
            if (errno == EINTR) continue;
            die("poll");
        }
        if (r == 0) continue;
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            die("read");
        }
        if (n > 0 && !write_all(master, buffer, static_cast<std::size_t>(n))) die("write");
    }

    for (const char *link : links) unlink(link);
    close(slave);
    close(master);
    return 0;
}
