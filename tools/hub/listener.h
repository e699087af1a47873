// The hub's listeners: the sockets, TLS, and the admission that keeps a
// listener answering under abuse. Each listener binds its address
// exclusively and runs one gate thread: it accepts, refuses at once an
// address the compatibility listener does not serve, makes the TLS
// handshake and reads each connection's first request head, all without
// blocking, so that a silent or slow connection costs a descriptor, never a
// worker. Only a connection whose first head has come in full goes to one
// of the fixed pool's workers, which serves it to its end; of those, heads
// without valid credentials get a small share of the pool and are answered
// and closed. The gate holds a bounded number of connections in all (the
// oldest one gives way to a newcomer) and a bounded number per address;
// nothing is queued for a worker. Every request has a deadline for its
// headers and one for its body; HTTP itself (parsing, routing) is the
// router's.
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
    // served at once; also the pool's size
    std::size_t max_connections = static_cast<std::size_t>(setting_default("conexoes.maximo"));
    // from one client address, in the gate or served
    std::size_t max_per_address = static_cast<std::size_t>(setting_default("conexoes.por_endereco"));
    // in the gate at once (first request not yet in), in all
    std::size_t max_unauthenticated = static_cast<std::size_t>(setting_default("conexoes.sem_requisicao"));
    // from the start of a request to its last header
    std::chrono::seconds header_deadline{static_cast<long long>(setting_default("conexoes.cabecalhos_segundos"))};
    // the longest one read or write may wait
    std::chrono::seconds io_timeout{static_cast<long long>(setting_default("conexoes.timeout_segundos"))};
    std::chrono::seconds keep_alive{5};  // idle between two requests
    std::size_t keep_alive_max = 1000;   // requests on one connection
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
    // read_ahead: what the gate read of the connection already (its first
    // request's head, perhaps more), handed out before the socket is read.
    Connection(int fd, SSL *ssl, const ConnectionLimits &limits, int stop_fd, std::string read_ahead);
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
    std::string read_ahead_;
    std::size_t read_ahead_used_ = 0;
    const ConnectionLimits &limits_;
    int stop_fd_;
    std::chrono::steady_clock::time_point deadline_;
    mutable bool expired_ = false;
    bool close_ = false;
};

class Listener {
public:
    // tls: the TLS context for a TLS listener (its owner keeps it), nullptr
    // for plain HTTP. credentials: who is let in (its owner keeps it).
    Listener(ListenerKind kind, Address address, ConnectionLimits limits, SSL_CTX *tls, const Credentials &credentials,
             Router &router);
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
    // A connection in the gate: its handshake and first request head being read.
    struct Arrival {
        int fd;
        SSL *ssl;
        std::string address;
        std::chrono::steady_clock::time_point deadline;  // of its first head
        std::string head;
        bool handshaken;
        short events;  // what it waits for
    };
    // A connection whose first head is in, for a worker.
    struct Ready {
        int fd;
        SSL *ssl;
        std::string address;
        std::chrono::steady_clock::time_point deadline;
        std::string read_ahead;
        bool authenticated;
    };
    void gate();
    void accept_one();
    // Moves an arrival on as far as its bytes allow; false when it left the gate.
    bool advance(Arrival &arrival);
    void dispatch(Arrival &arrival);
    void drop(Arrival &arrival, const char *answer);
    bool head_authenticated(const Arrival &arrival) const;
    void work();
    void serve(Ready &ready);
    void note_refusal(const std::string &address, const char *why);
    void release(const std::string &address);

    const ListenerKind kind_;
    Address address_;
    const ConnectionLimits limits_;
    SSL_CTX *tls_;
    const Credentials &credentials_;
    Router &router_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::atomic<bool> stopping_{false};

    std::deque<Arrival> arrivals_;  // the gate's own, oldest first

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Ready> ready_;
    std::size_t busy_ = 0;                            // ready or served
    std::size_t busy_unauthenticated_ = 0;            // of those, heads without valid credentials
    std::map<std::string, std::size_t> per_address_;  // in the gate, ready or served, by address
    std::chrono::steady_clock::time_point last_refusal_log_{};

    std::thread gate_;
    std::vector<std::thread> workers_;
};

// Of the pool, the workers that may serve heads without valid credentials
// at once (they are answered 401 or 403 and closed): the rest wait for
// callers the settings let in.
std::size_t unauthenticated_share(std::size_t workers);

// The TLS context of the hub: TLS 1.2 with ECDHE key exchange and AEAD
// ciphers only, or TLS 1.3; the server's order of preference. ConfigError
// for a certificate or key that cannot be used.
SSL_CTX *make_tls_context(const TlsSettings &tls);

}  // namespace ziduve::hub
