/*
 * Accepts connections on one address and serves their HTTP requests, with a gate thread in front
 * of a fixed pool of workers. The gate polls new connections, completes the TLS handshake and
 * reads the first request head; dispatch then passes the socket and the bytes already read through
 * ready_ to a worker, which wraps them in a Connection for the router. arrivals_ is the gate's
 * alone, while ready_, the busy counts and per_address_ are shared under mutex_. The order is
 * bind, start, stop; stop wakes the threads through an eventfd and a condition variable.
 * make_tls_context prepares the TLS side from the certificate and key files.
 */
#include "listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <pwd.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "device_line.h"

namespace ziduve::hub {

namespace {

// The connection this worker thread is serving; serve sets and clears it. The post-routing handler
// gets only the request and the response, and reaches the connection under them through this.
thread_local Connection *t_current = nullptr;

using Clock = std::chrono::steady_clock;

std::string address_of(const sockaddr_storage &storage, int *port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (storage.ss_family == AF_INET) {
        const auto &a = reinterpret_cast<const sockaddr_in &>(storage);
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        if (port) *port = ntohs(a.sin_port);
    } else if (storage.ss_family == AF_INET6) {
        const auto &a = reinterpret_cast<const sockaddr_in6 &>(storage);
        inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        if (port) *port = ntohs(a.sin6_port);
    }
    return canonical_address(text);
}

}  // namespace

// ---- Connection -------------------------------------------------------------

Connection::Connection(int fd, SSL *ssl, const ConnectionLimits &limits, int stop_fd, std::string read_ahead)
    : fd_(fd),
      ssl_(ssl),
      read_ahead_(std::move(read_ahead)),
      limits_(limits),
      stop_fd_(stop_fd),
      deadline_(Clock::now() + limits.header_deadline) {}

// SSL_free leaves the descriptor open, because SSL_set_fd does not make the SSL its owner, so the
// socket is closed separately, after the TLS close notice has had its chance to go out. Past an
// expired deadline the notice is skipped.
Connection::~Connection() {
    if (ssl_ != nullptr) {
        if (!expired_) SSL_shutdown(ssl_);  // best effort: the socket is non-blocking
        SSL_free(ssl_);
    }
    ::close(fd_);
}

Connection *Connection::current() { return t_current; }
void Connection::set_current(Connection *connection) { t_current = connection; }

// Waits within the request's deadline or io_timeout, whichever is nearer: with 30 s left and a 10
// s timeout it polls for 10001 ms. The extra millisecond makes up for the fraction the cast cuts,
// so 0.4 ms left polls for 1 ms instead of not at all. Only a passed deadline sets expired_, not
// io_timeout by itself.
bool Connection::wait(short events) const {
    const auto now = Clock::now();
    if (now >= deadline_) {
        expired_ = true;
        return false;
    }
    const auto left = std::min<Clock::duration>(deadline_ - now, limits_.io_timeout);
    pollfd p{fd_, events, 0};
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
    int ready;
    do ready = ::poll(&p, 1, ms);
    while (ready < 0 && errno == EINTR);
    if (ready == 0 && Clock::now() >= deadline_) expired_ = true;
    return ready > 0;
}

// Gives a large body time in proportion to its declared size, but at least header_deadline. If the
// minimum rate were 1000 bytes a second, 60500 bytes would need 60 s, as the integer division
// drops the fraction.
void Connection::start_body(std::size_t declared_bytes) {
    const auto needed = std::chrono::seconds(declared_bytes / BODY_MIN_BYTES_PER_SECOND);
    deadline_ = Clock::now() + std::max<std::chrono::seconds>(limits_.header_deadline, needed);
}

// Bytes held in read_ahead_ or already decrypted inside OpenSSL are invisible to poll, so they are
// looked at first; polling alone could wait for data that has already arrived.
bool Connection::is_readable() const {
    if (read_ahead_used_ < read_ahead_.size()) return true;
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
    return wait(POLLIN);
}

bool Connection::is_writable() const {
    pollfd p{fd_, POLLOUT, 0};
    return ::poll(&p, 1, static_cast<int>(limits_.io_timeout.count() * 1000)) > 0 && !(p.revents & (POLLERR | POLLHUP));
}

ssize_t Connection::read(char *ptr, size_t size) {
    if (size == 0) return 0;
    // What the gate read comes out before the socket is touched, or the request would lose its
    // beginning. A call gives at most what is left there: with 4096 asked for and 300 left, it
    // returns 300.
    if (read_ahead_used_ < read_ahead_.size()) {
        const std::size_t n = std::min(size, read_ahead_.size() - read_ahead_used_);
        std::memcpy(ptr, read_ahead_.data() + read_ahead_used_, n);
        read_ahead_used_ += n;
        if (read_ahead_used_ == read_ahead_.size()) std::string().swap(read_ahead_);
        if (read_ahead_.empty()) read_ahead_used_ = 0;
        return static_cast<ssize_t>(n);
    }
    for (;;) {
        if (ssl_ != nullptr) {
            const int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
            if (n > 0) return n;
            const int error = SSL_get_error(ssl_, n);
            // The peer's close notice is an orderly end and gives 0, like recv on a closed socket;
            // a TLS connection cut without one gives -1.
            if (error == SSL_ERROR_ZERO_RETURN) return 0;
            if (error == SSL_ERROR_WANT_READ && wait(POLLIN)) continue;
            if (error == SSL_ERROR_WANT_WRITE && wait(POLLOUT)) continue;
            return -1;
        }
        const ssize_t n = ::recv(fd_, ptr, size, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLIN)) continue;
        return -1;
    }
}

// Returns after the first bytes taken, so the caller has to send the rest. The request's deadline
// plays no part here: each wait is bounded by io_timeout alone, and an answer can still be written
// after the time for reading has run out.
ssize_t Connection::write(const char *ptr, size_t size) {
    if (size == 0) return 0;
    for (;;) {
        pollfd p{fd_, POLLOUT, 0};
        if (ssl_ != nullptr) {
            const int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
            if (n > 0) return n;
            const int error = SSL_get_error(ssl_, n);
            if (error == SSL_ERROR_WANT_READ) p.events = POLLIN;
            else if (error != SSL_ERROR_WANT_WRITE) return -1;
        } else {
            const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        }
        // A reader that takes nothing for a whole timeout is let go.
        if (::poll(&p, 1, static_cast<int>(limits_.io_timeout.count() * 1000)) <= 0) return -1;
    }
}

void Connection::get_remote_ip_and_port(std::string &ip, int &port) const {
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    port = 0;
    ip = ::getpeername(fd_, reinterpret_cast<sockaddr *>(&storage), &size) == 0 ? address_of(storage, &port) : "";
}

void Connection::get_local_ip_and_port(std::string &ip, int &port) const {
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    port = 0;
    ip = ::getsockname(fd_, reinterpret_cast<sockaddr *>(&storage), &size) == 0 ? address_of(storage, &port) : "";
}

// Waits on the socket and on stop_fd_ together, so that stopping ends an idle connection at once.
// Stop wins when both are ready, but bytes already buffered count as a request before either is
// polled. A timeout, a stop or a bare hang-up gives false.
bool Connection::wait_for_request(std::chrono::seconds idle) {
    if (read_ahead_used_ < read_ahead_.size()) return true;
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int ready;
    do ready = ::poll(p, 2, static_cast<int>(idle.count() * 1000));
    while (ready < 0 && errno == EINTR);
    return ready > 0 && !(p[1].revents & POLLIN) && (p[0].revents & POLLIN);
}

// ---- Listener -------------------------------------------------------------------

namespace {

// The largest first request head the gate reads; one larger is refused.
constexpr std::size_t HEAD_MAX_BYTES = 32 * 1024;

// Fixed answers of the gate, which has no router: each closes the connection.
std::string fixed_answer(int status, const char *reason, const std::string &text) {
    // The text goes into the JSON unescaped, so it must hold no quotes, backslashes or control
    // characters. Content-Length counts bytes, not letters, which differ for accented text in
    // UTF-8.
    const std::string body = "{\"erro\":\"" + text + "\"}";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}
const std::string &answer_timeout() {
    static const std::string a = fixed_answer(408, "Request Timeout", "tempo de leitura da requisição esgotado");
    return a;
}
const std::string &answer_head_too_large() {
    static const std::string a = fixed_answer(431, "Request Header Fields Too Large",
                                              "cabeçalhos da requisição grandes demais");
    return a;
}
const std::string &answer_busy() {
    static const std::string a = fixed_answer(503, "Service Unavailable",
                                              "todas as conexões do hub estão ocupadas; tente de novo em instantes");
    return a;
}

// Where the head ends (the blank line), or npos.
std::size_t head_end(const std::string &bytes) {
    // npos is the largest size_t, so min picks the blank line that exists, or the earlier of two,
    // and gives npos only when there is neither. "GET / HTTP/1.1" followed by two CRLFs matches at
    // 14 and ends at 18, the index of the first body byte.
    const std::size_t crlf = bytes.find("\r\n\r\n");
    const std::size_t lf = bytes.find("\n\n");
    const std::size_t a = crlf == std::string::npos ? crlf : crlf + 4;
    const std::size_t b = lf == std::string::npos ? lf : lf + 2;
    return std::min(a, b);
}

// The value of a header in a head (its first occurrence), trimmed.
std::string_view header_of(std::string_view head, std::string_view name) {
    // The search starts after the first line feed, so the request line is never taken for a
    // header.
    std::size_t at = head.find('\n');
    while (at != std::string_view::npos && at + 1 < head.size()) {
        const std::size_t start = at + 1;
        const std::size_t end = head.find('\n', start);
        std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The size test comes first and keeps the index inside the line. The colon must follow the
        // name directly, so X-Authorization does not match Authorization.
        if (line.size() > name.size() && line[name.size()] == ':' &&
            strncasecmp(line.data(), name.data(), name.size()) == 0) {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            return value;
        }
        at = end;
    }
    return {};
}

}  // namespace

// A quarter of the workers, rounded down but at least one: 16 give 4, 3 give 1. dispatch uses it
// as the ceiling for connections without a credential, so with two or more workers some remain for
// callers that have one.
std::size_t unauthenticated_share(std::size_t workers) { return std::max<std::size_t>(1, workers / 4); }

Listener::Listener(ListenerKind kind, Address address, ConnectionLimits limits, SSL_CTX *tls,
                   const Credentials &credentials, Router &router)
    : kind_(kind),
      address_(std::move(address)),
      limits_(limits),
      tls_(tls),
      credentials_(credentials),
      router_(router) {
    // What the answers' Keep-Alive header tells the client.
    router_.set_keep_alive_timeout(limits_.keep_alive.count());
    router_.set_keep_alive_max_count(limits_.keep_alive_max);
    // No keep-alive after a refused credential or access, whoever answered it.
    router_.set_post_routing_handler([](const httplib::Request &, httplib::Response &res) {
        if (res.status != 401 && res.status != 403) return;
        if (Connection *c = Connection::current()) c->close_after_answer();
        res.headers.erase("Keep-Alive");
        if (res.get_header_value("Connection") != "close") {
            res.headers.erase("Connection");
            res.set_header("Connection", "close");
        }
    });
    // Written once by stop and never read, so it stays readable: each poll on it, in the gate or
    // in a worker, sees the stop however late it looks.
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

// The threads use both descriptors until stop has joined them; closed earlier, a number could be
// given to another file while still being polled.
Listener::~Listener() {
    stop();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    ::close(stop_fd_);
}

// Returns the URL with the port actually bound: for port 0 the system picks a free one, which
// getsockname reports. The host must be numeric (AI_NUMERICHOST), so no name is looked up, and the
// first address found is the one used.
std::string Listener::bind() {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string port = std::to_string(address_.port);
    if (::getaddrinfo(address_.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr)
        throw ConfigError("não foi possível escutar em " + address_.text() + ": endereço inválido");
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // errno is saved at once, because freeaddrinfo and close may change it before the message is
    // made.
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        // SO_REUSEADDR lets a restarted hub bind beside connections still in
        // TIME_WAIT; it never lets two sockets listen on one address.
        // SO_REUSEPORT, which would, is not set: one hub per address.
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 128) != 0) error = errno;
    }
    ::freeaddrinfo(found);
    if (error != 0) {
        if (fd >= 0) ::close(fd);
        throw ConfigError("não foi possível escutar em " + address_.text() + ": " +
                          (error == EADDRINUSE ? std::string("o endereço já está em uso (outro ziduve-hub?)")
                                               : std::string(std::strerror(error))));
    }
    listen_fd_ = fd;
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &size);
    int bound_port = 0;
    address_of(bound, &bound_port);
    Address shown = address_;
    shown.port = bound_port;
    return (kind_ == ListenerKind::Tls ? "https://" : "http://") + shown.text();
}

// Needs listen_fd_ from bind, as the gate polls it at once. Each worker serves one connection at a
// time, so max_connections is also the number of worker threads.
void Listener::start() {
    for (std::size_t i = 0; i < limits_.max_connections; ++i) workers_.emplace_back([this] { work(); });
    gate_ = std::thread([this] { gate(); });
}

void Listener::stop() {
    if (stopping_.exchange(true)) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
    {
        // The lock closes the gap in which a worker has tested stopping_ but not yet begun to
        // wait; without it the notification could be missed and the join below would never return.
        std::lock_guard lock(mutex_);
        wake_.notify_all();
    }
    // The gate goes first, so that nothing is added to ready_ while it is emptied. Connections no
    // worker took are closed without an answer.
    if (gate_.joinable()) gate_.join();
    for (std::thread &t : workers_) t.join();
    workers_.clear();
    for (Ready &r : ready_) {
        if (r.ssl != nullptr) SSL_free(r.ssl);
        ::close(r.fd);
    }
    ready_.clear();
}

// Takes mutex_ itself, so its callers let go of it first. The 10 seconds are shared by all
// addresses and reasons.
void Listener::note_refusal(const std::string &address, const char *why) {
    // One line now and then: a flood must not fill the log.
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (now - last_refusal_log_ < std::chrono::seconds(10)) return;
    last_refusal_log_ = now;
    std::fprintf(stderr, "%s conexão recusada origem=%s motivo=%s\n", utc_now().c_str(), address.c_str(), why);
}

// Gives back the slot accept_one took. The entry is erased at zero, so the map does not grow with
// each address ever seen.
void Listener::release(const std::string &address) {
    // Under mutex_.
    auto it = per_address_.find(address);
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

// Each round rebuilds the poll set, with arrival i at index i + 2, and sleeps until an event or
// the nearest deadline; with no arrivals it sleeps without limit. One connection is accepted per
// round: if more are queued, the listening socket stays readable and the next poll returns at
// once.
void Listener::gate() {
    std::vector<pollfd> polls;
    for (;;) {
        polls.assign({{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}});
        auto next_deadline = Clock::time_point::max();
        for (const Arrival &a : arrivals_) {
            polls.push_back({a.fd, a.events, 0});
            next_deadline = std::min(next_deadline, a.deadline);
        }
        int timeout = -1;
        if (next_deadline != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_deadline - Clock::now());
            timeout = static_cast<int>(std::max<long long>(0, left.count()) + 1);
        }
        // An interrupted poll leaves the revents at zero, so that round only looks at the
        // deadlines.
        if (::poll(polls.data(), polls.size(), timeout) < 0 && errno != EINTR) break;
        if (polls[1].revents & POLLIN) break;

        // The arrivals first (the poll's entries follow arrivals_' order),
        // then a newcomer, who may push the oldest out.
        const auto now = Clock::now();
        std::deque<Arrival> staying;
        for (std::size_t i = 0; i < arrivals_.size(); ++i) {
            Arrival &a = arrivals_[i];
            const short revents = polls[i + 2].revents;
            if (revents != 0) {
                if (!advance(a)) continue;
            } else if (now >= a.deadline) {
                // A request begun (its line in) hears why it ends; a connection
                // that never said anything is just closed.
                drop(a, a.head.find('\n') != std::string::npos ? answer_timeout().c_str() : nullptr);
                continue;
            }
            staying.push_back(std::move(a));
        }
        arrivals_.swap(staying);
        if (polls[0].revents & POLLIN) accept_one();
    }
    for (Arrival &a : arrivals_) drop(a, nullptr);
    arrivals_.clear();
}

void Listener::accept_one() {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    // Non-blocking for the connection's whole life: the gate must not be held up by one client,
    // and Connection's reads and writes turn EAGAIN into a timed poll.
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        // Out of descriptors: wait a little instead of spinning on the
        // connection that cannot be taken.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            pollfd s{stop_fd_, POLLIN, 0};
            ::poll(&s, 1, 10);
        }
        return;
    }
    std::string address = address_of(peer, nullptr);
    // In compatibility mode the address is the credential: one the settings
    // do not name is not let in at all.
    if (kind_ == ListenerKind::Compat && !credentials_.compat_admits(address)) {
        ::close(fd);
        note_refusal(address, "endereco-nao-configurado");
        return;
    }
    bool over = false;
    {
        std::lock_guard lock(mutex_);
        // The lookup by count avoids adding an entry for an address that has none yet. Once the
        // slot is taken, drop, work or the TLS failure below gives it back through release.
        const std::size_t count = per_address_.count(address) ? per_address_[address] : 0;
        over = count >= limits_.max_per_address;
        if (!over) ++per_address_[address];
    }
    if (over) {
        ::close(fd);
        note_refusal(address, "limite-por-endereco");
        return;
    }
    // The gate is full: the connection that has waited longest without a
    // request gives way, so that no number of silent ones keeps a caller out.
    if (arrivals_.size() >= limits_.max_unauthenticated) {
        note_refusal(arrivals_.front().address, "limite-sem-requisicao");
        drop(arrivals_.front(), nullptr);
        arrivals_.pop_front();
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL *ssl = nullptr;
    if (tls_ != nullptr) {
        ssl = SSL_new(tls_);
        if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
            if (ssl) SSL_free(ssl);
            ::close(fd);
            std::lock_guard lock(mutex_);
            release(address);
            return;
        }
        // Partial writes let SSL_write return once a record is out, as Connection::write expects
        // of it. The moving buffer lets a retry come from another address, which OpenSSL would
        // otherwise refuse.
        SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_set_accept_state(ssl);
    }
    // This one deadline covers the handshake and the whole first head, and arriving bytes do not
    // renew it, so a client sending a byte now and then cannot keep its place. A plain connection
    // counts as handshaken from the start.
    arrivals_.push_back(
        {fd, ssl, std::move(address), Clock::now() + limits_.header_deadline, {}, tls_ == nullptr, POLLIN});
    // A client that sent at once is moved on now.
    if (!advance(arrivals_.back())) arrivals_.pop_back();
}

// Takes an arrival as far as it can go without blocking. True means it still waits, for the event
// left in a.events; false means it was dropped or passed to a worker, and the caller must only
// forget it. TLS is read until OpenSSL wants more, since decrypted bytes held inside it would not
// wake the poll.
bool Listener::advance(Arrival &a) {
    if (!a.handshaken) {
        const int n = SSL_accept(a.ssl);
        if (n != 1) {
            const int error = SSL_get_error(a.ssl, n);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                a.events = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
                return true;
            }
            drop(a, nullptr);  // no clean shutdown of a failed handshake
            return false;
        }
        a.handshaken = true;
        a.events = POLLIN;
    }
    char chunk[4096];
    for (;;) {
        // Never zero: a head above the limit has already left the loop, so with 32768 bytes held
        // there is room for 1 more. That byte either completes the head or takes it over the
        // limit.
        const std::size_t room = std::min(sizeof chunk, HEAD_MAX_BYTES + 1 - a.head.size());
        ssize_t n;
        if (a.ssl != nullptr) {
            const int got = SSL_read(a.ssl, chunk, static_cast<int>(room));
            if (got <= 0) {
                const int error = SSL_get_error(a.ssl, got);
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                    a.events = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
                    return true;
                }
                drop(a, nullptr);
                return false;
            }
            n = got;
        } else {
            n = ::recv(a.fd, chunk, room, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                a.events = POLLIN;
                return true;
            }
            if (n <= 0) {
                drop(a, nullptr);
                return false;
            }
        }
        a.head.append(chunk, static_cast<std::size_t>(n));
        if (head_end(a.head) != std::string::npos) {
            dispatch(a);
            return false;
        }
        if (a.head.size() > HEAD_MAX_BYTES) {
            drop(a, answer_head_too_large().c_str());
            return false;
        }
    }
}

// Decides which limit dispatch applies. The hub's own machine counts as authenticated without a
// credential. The head must be complete, as its end is taken from head_end without a test for
// npos.
bool Listener::head_authenticated(const Arrival &a) const {
    if (is_own_machine(a.address)) return true;
    if (kind_ == ListenerKind::Compat) return credentials_.compat_holder(a.address).has_value();
    const std::string_view head(a.head.data(), head_end(a.head));
    return credentials_.token_holder(header_of(head, "Authorization")).has_value();
}

void Listener::dispatch(Arrival &a) {
    const bool authenticated = head_authenticated(a);
    {
        std::lock_guard lock(mutex_);
        // With 8 workers the share is 2: a third connection without a credential is refused even
        // if 6 workers are idle.
        const bool room = busy_ < limits_.max_connections &&
                          (authenticated || busy_unauthenticated_ < unauthenticated_share(limits_.max_connections));
        if (room) {
            // Counted here and not when a worker wakes, so that connections still queued use up
            // room too. The entry takes over the socket, the SSL and the address's slot; calling
            // drop on the arrival as well would close and release them twice.
            ++busy_;
            if (!authenticated) ++busy_unauthenticated_;
            ready_.push_back({a.fd, a.ssl, a.address, a.deadline, std::move(a.head), authenticated});
            wake_.notify_one();
            return;
        }
    }
    note_refusal(a.address, authenticated ? "limite-de-conexoes" : "limite-sem-credencial");
    drop(a, answer_busy().c_str());
}

// Frees the SSL, closes the socket and returns the address's slot. It takes mutex_ itself, so
// dispatch calls it after its locked block. Before the handshake is done the answer is withheld,
// as there is no encrypted channel to carry it.
void Listener::drop(Arrival &a, const char *answer) {
    // Best effort, without waiting: the answer fits in the socket's buffer.
    if (answer != nullptr) {
        const std::size_t size = std::strlen(answer);
        if (a.ssl != nullptr) {
            if (a.handshaken) SSL_write(a.ssl, answer, static_cast<int>(size));
        } else {
            [[maybe_unused]] const ssize_t sent = ::send(a.fd, answer, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
    if (a.ssl != nullptr) SSL_free(a.ssl);
    ::close(a.fd);
    std::lock_guard lock(mutex_);
    release(a.address);
}

void Listener::work() {
    for (;;) {
        Ready next;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
            if (stopping_) return;  // stop() closes what is still ready
            next = std::move(ready_.front());
            ready_.pop_front();
        }
        // Runs without the lock and closes the socket before it returns, so the counts fall only
        // once the connection is gone. It moves read_ahead out of next; address and authenticated
        // stay valid for the lines below.
        serve(next);
        std::lock_guard lock(mutex_);
        --busy_;
        if (!next.authenticated) --busy_unauthenticated_;
        release(next.address);
    }
}

void Listener::serve(Ready &ready) {
    Connection connection(ready.fd, ready.ssl, limits_, stop_fd_, std::move(ready.read_ahead));
    // The first request's deadline runs from the connection's start.
    connection.set_deadline(ready.deadline);
    Connection::set_current(&connection);
    // Counts down, so count 1 is the last request allowed, and process_request is told so. With a
    // maximum of 1 the first request is also the last.
    for (std::size_t count = limits_.keep_alive_max; count > 0; --count) {
        const bool first = count == limits_.keep_alive_max;
        if (stopping_ || !connection.wait_for_request(first ? limits_.header_deadline : limits_.keep_alive)) break;
        if (!first) connection.start_request();
        bool closed = false;
        const bool last = count == 1 || stopping_;
        if (!router_.process_request(connection, last, closed, nullptr) || closed || connection.closing()) break;
    }
    // Cleared before connection goes out of scope, or current() would point to a destroyed object.
    Connection::set_current(nullptr);
}

// ---- TLS ------------------------------------------------------------------------

namespace {

std::string user_text(uid_t uid) {
    const passwd *pw = ::getpwuid(uid);
    return pw ? pw->pw_name : std::to_string(uid);
}

std::string group_text(gid_t gid) {
    const group *g = ::getgrgid(gid);
    return g ? g->gr_name : std::to_string(gid);
}

// A TLS file the hub cannot read is a permission problem, said with the
// file's owner and mode, not an invalid certificate or key.
void check_readable(const std::string &path, const char *setting) {
    // Opening is not proof enough: a directory opens read-only without error and fails only at the
    // read. An empty file reads 0 bytes and passes here, and is refused when OpenSSL loads it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int error = errno;
    if (fd >= 0) {
        char byte;
        const ssize_t n = ::read(fd, &byte, 1);
        error = errno;
        ::close(fd);
        if (n >= 0) return;
    }
    const std::string head = std::string("tls: ") + setting + " " + path;
    if (error == ENOENT) throw ConfigError(head + " não existe");
    if (error != EACCES && error != EPERM)
        throw ConfigError(head + " não pode ser lido (" + std::strerror(error) + ")");
    struct stat st {};
    std::string file = "sem acesso à pasta que o contém";
    // stat needs no read permission on the file, only search permission on the folders above it;
    // when it fails too, the message speaks of the folder.
    if (::stat(path.c_str(), &st) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        file = "dono " + user_text(st.st_uid) + ", grupo " + group_text(st.st_gid) + ", modo " + mode;
    }
    throw ConfigError(head + ": o usuário " + user_text(::geteuid()) + " do hub não tem permissão de leitura (" + file +
                      "). Dê a leitura a esse usuário (chown ou chmod), ou, com o serviço ziduve-hub, ponha o "
                      "arquivo em /var/lib/ziduve-hub, a pasta do serviço");
}

// OpenSSL's reason for the last failure, for the log.
std::string openssl_reason() {
    // Takes the newest error in the thread's queue, then empties the queue, so that a later
    // failure is not explained by an old entry.
    const unsigned long e = ERR_peek_last_error();
    const char *reason = e ? ERR_reason_error_string(e) : nullptr;
    ERR_clear_error();
    return reason ? std::string(" (") + reason + ")" : std::string();
}

}  // namespace

// The caller owns the returned context. Both files are tested before it is created, so a missing
// or unreadable one gets its own message and leaves nothing to free.
SSL_CTX *make_tls_context(const TlsSettings &tls) {
    check_readable(tls.certificate_file, "tls.certificado");
    check_readable(tls.key_file, "tls.chave");
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) throw ConfigError("tls: o OpenSSL não criou o contexto");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Always throws, so the checks below need no other way out. The context is freed first, since
    // no caller will ever receive it.
    auto refuse = [ctx](const std::string &text) {
        const std::string why = text + openssl_reason();
        SSL_CTX_free(ctx);
        throw ConfigError(why);
    };
    // TLS 1.2: forward secrecy (ECDHE) and authenticated encryption (GCM,
    // ChaCha20-Poly1305) only; TLS 1.3 keeps OpenSSL's suites, all of that kind.
    if (SSL_CTX_set_cipher_list(ctx,
                                "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1)
        refuse("tls: o OpenSSL recusou as cifras do hub");
    if (SSL_CTX_use_certificate_chain_file(ctx, tls.certificate_file.c_str()) != 1)
        refuse("tls: tls.certificado " + tls.certificate_file + " não é um certificado PEM válido");
    if (SSL_CTX_use_PrivateKey_file(ctx, tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        refuse("tls: tls.chave " + tls.key_file + " não é uma chave privada PEM válida (sem senha)");
    if (SSL_CTX_check_private_key(ctx) != 1)
        refuse("tls: a chave " + tls.key_file + " não é a do certificado " + tls.certificate_file);
    return ctx;
}

}  // namespace ziduve::hub
