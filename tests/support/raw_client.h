// A raw TCP client for tests that speak bytes to a loopback listener: from a
// chosen 127.0.0.x address, plain or over TLS, with every wait bounded. The
// hub's tests use it where an HTTP client would hide what they test (the
// source address, malformed requests, old TLS versions, held connections).
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace ziduve::test {

// A blocking TCP connection from the address `from` (127.0.0.2, ...) to
// host:port (dotted IPv4); -1 when it cannot be made. The caller closes it.
int connect_loopback(const std::string &from, const std::string &host, int port);

struct RawTls {
    // The CA the peer's certificate must chain to; empty: the certificate is
    // not checked (for tests of who is let in, not of the certificate).
    std::string ca_file;
    // The newest version offered (TLS1_VERSION, ...); 0: the newest there is.
    int max_version = 0;
    // Offer TLS 1.0 up at security level 0, so that a refusal is the peer's.
    bool offer_old_versions = false;
};

class RawClient {
public:
    // Connects from `from` to host:port and, with tls, makes the handshake;
    // `wait` bounds each later blocking read.
    RawClient(const std::string &from, const std::string &host, int port, std::optional<RawTls> tls = std::nullopt,
              std::chrono::milliseconds wait = std::chrono::seconds(10));
    ~RawClient();
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    // True when the connection (and the handshake, when asked) was made.
    bool connected() const { return connected_; }
    // The socket, -1 when no TCP connection was made; the client keeps it.
    int fd() const { return fd_; }
    // Sends all the bytes; false when the peer stopped taking them (it may
    // answer and close before a whole body).
    bool send(std::string_view bytes);
    // What the peer sends until it closes, `bound` passes or max_bytes came.
    std::string read_until_close(std::chrono::milliseconds bound = std::chrono::seconds(10),
                                 std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

private:
    int fd_ = -1;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    bool connected_ = false;
};

}  // namespace ziduve::test
