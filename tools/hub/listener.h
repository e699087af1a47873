// The hub's listeners: the sockets, TLS, and the limits that keep a
// listener answering under abuse. Each listener binds its address
// exclusively, accepts on a thread of its own and serves each admitted
// connection on one worker of a fixed pool; connections beyond the limits
// (in all, or from one address) are closed at once, never queued. Every
// request has a deadline for its headers and one for its body; HTTP itself
// (parsing, routing) is the router's.
#pragma once

#include <openssl/ssl.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "request.h"

namespace ziduve::hub {

struct ConnectionLimits {
    std::size_t max_connections = 64;          // served at once; also the pool's size
    std::size_t max_per_address = 16;          // of those, from one client address
    std::chrono::seconds header_deadline{10};  // from the start of a request to its last header
    std::chrono::seconds io_timeout{30};       // the longest one read or write may wait
    std::chrono::seconds keep_alive{5};        // idle between two requests
    std::size_t keep_alive_max = 1000;         // requests on one connection
};

// A body's deadline: the header deadline, or the time its declared size
// takes at this rate, whichever is longer.
inline constexpr std::size_t BODY_MIN_BYTES_PER_SECOND = 32 * 1024;

// The HTTP side of the hub: routes and handlers. Each listener hands it
// its connections' requests one at a time.
class Router : public httplib::Server {
public:
    using httplib::Server::process_request;
};

// One client connection, as the router reads and writes it.
class Connection : public httplib::Stream {
public:
    Connection(int fd, SSL *ssl, const ConnectionLimits &limits, int stop_fd);
    ~Connection() override;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char *ptr, size_t size) override;
    ssize_t write(const char *ptr, size_t size) override;
    void get_remote_ip_and_port(std::string &ip, int &port) const override;
    void get_local_ip_and_port(std::string &ip, int &port) const override;
    socket_t socket() const override { return fd_; }

    // The TLS handshake, within the current deadline.
    bool handshake();
    // Waits for the first byte of the next request (false: idle too long,
    // the peer left, or the hub is stopping).
    bool wait_for_request(std::chrono::seconds idle);
    // The deadline of what is read from now on.
    void set_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
    void start_request() { set_deadline(std::chrono::steady_clock::now() + limits_.header_deadline); }
    // Gives the body of the current request its own deadline.
    void start_body(std::size_t declared_bytes);
    bool expired() const { return expired_; }
    // The connection ends once the current answer is written.
    void close_after_answer() { close_ = true; }
    bool closing() const { return close_ || expired_; }

    // The connection the calling thread serves, if any (for handlers).
    static Connection *current();
    static void set_current(Connection *connection);

private:
    bool wait(short events) const;

    int fd_;
    SSL *ssl_;
    const ConnectionLimits &limits_;
    int stop_fd_;
    std::chrono::steady_clock::time_point deadline_;
    mutable bool expired_ = false;
    bool close_ = false;
};

class Listener {
public:
    // tls: the TLS context for a TLS listener (its owner keeps it), nullptr
    // for plain HTTP.
    Listener(ListenerKind kind, Address address, ConnectionLimits limits, SSL_CTX *tls, Router &router);
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // Binds the address, exclusively; the URL it serves. ConfigError when
    // the address cannot be had (another hub listens there, say).
    std::string bind();
    void start();
    // Stops accepting, lets each connection finish the request it is in,
    // and returns once every worker has ended.
    void stop();

private:
    struct Pending {
        int fd;
        std::string address;
    };
    void accept_loop();
    void work();
    void serve(int fd);
    void note_refusal(const std::string &address, const char *why);

    const ListenerKind kind_;
    Address address_;
    const ConnectionLimits limits_;
    SSL_CTX *tls_;
    Router &router_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::atomic<bool> stopping_{false};

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Pending> pending_;
    std::size_t admitted_ = 0;                        // queued or served
    std::map<std::string, std::size_t> per_address_;  // of those, by address
    std::chrono::steady_clock::time_point last_refusal_log_{};

    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// The TLS context of the hub: TLS 1.2 with ECDHE key exchange and AEAD
// ciphers only, or TLS 1.3; the server's order of preference. ConfigError
// for a certificate or key that cannot be used.
SSL_CTX *make_tls_context(const TlsSettings &tls);

}  // namespace ziduve::hub
