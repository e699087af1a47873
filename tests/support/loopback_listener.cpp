/*
 * Listens from the constructor on, so a peer can connect to port() as soon as the object exists;
 * serve() then alternates between short polls and handler calls on its own thread until the
 * destructor sets stop_.
 */
#include "loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ziduve::test {

namespace {

constexpr int ACCEPT_POLL_MS = 20;  // how long destruction may wait for the thread, at most, between connections

}  // namespace

LoopbackListener::LoopbackListener(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which makes bind pick a free one; getsockname then reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), size) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        // Saved first, since close may change errno.
        const int error = errno;
        if (fd_ >= 0) ::close(fd_);
        throw std::system_error(error, std::generic_category(), "listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

LoopbackListener::~LoopbackListener() {
    stop_ = true;
    // The thread must have ended before fd_ is closed, as it polls that descriptor.
    thread_.join();
    ::close(fd_);
}

void LoopbackListener::serve() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ACCEPT_POLL_MS) <= 0) continue;
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        // The handler only borrows the connection and must not close it. An exception that leaves
        // it would end the program.
        handler_(connection);
        ::close(connection);
    }
}

}  // namespace ziduve::test
