#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ziduve::test {

int connect_loopback(const std::string &from, const std::string &host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{}, target{};
    source.sin_family = target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
        ::inet_pton(AF_INET, host.c_str(), &target.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&target), sizeof target) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

RawClient::RawClient(const std::string &from, const std::string &host, int port, std::optional<RawTls> tls,
                     std::chrono::milliseconds wait)
    : fd_(connect_loopback(from, host, port)) {
    if (fd_ < 0) return;
    // A backstop for the reads inside a handshake, which poll does not bound.
    const auto ms = wait.count();
    timeval timeout{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (!tls) {
        connected_ = true;
        return;
    }
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return;
    if (tls->offer_old_versions) {
        SSL_CTX_set_security_level(ctx_, 0);
        SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
    }
    if (tls->max_version) SSL_CTX_set_max_proto_version(ctx_, tls->max_version);
    if (!tls->ca_file.empty()) {
        if (SSL_CTX_load_verify_locations(ctx_, tls->ca_file.c_str(), nullptr) != 1) return;
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return;
    SSL_set_fd(ssl_, fd_);
    connected_ = SSL_connect(ssl_) == 1;
}

RawClient::~RawClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
    if (!connected_) return false;
    for (std::size_t sent = 0; sent < bytes.size();) {
        const std::size_t left = bytes.size() - sent;
        const ssize_t n = ssl_ ? SSL_write(ssl_, bytes.data() + sent, static_cast<int>(left))
                               : ::send(fd_, bytes.data() + sent, left, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string RawClient::read_until_close(std::chrono::milliseconds bound, std::size_t max_bytes) {
    std::string text;
    if (!connected_) return text;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    char chunk[4096];
    while (text.size() < max_bytes && std::chrono::steady_clock::now() < deadline) {
        if (!(ssl_ && SSL_pending(ssl_) > 0)) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
        }
        const std::size_t want = std::min(sizeof chunk, max_bytes - text.size());
        const ssize_t n = ssl_ ? SSL_read(ssl_, chunk, static_cast<int>(want)) : ::recv(fd_, chunk, want, 0);
        if (n <= 0) {
            // A TLS record not yet whole, or only a session ticket, is no close.
            if (ssl_ && SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_WANT_READ) continue;
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace ziduve::test
