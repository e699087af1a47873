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

Connection::Connection(int fd, SSL *ssl, const ConnectionLimits &limits, int stop_fd)
    : fd_(fd), ssl_(ssl), limits_(limits), stop_fd_(stop_fd), deadline_(Clock::now() + limits.header_deadline) {}

Connection::~Connection() {
    if (ssl_ != nullptr) {
        if (!expired_) SSL_shutdown(ssl_);  // best effort: the socket is non-blocking
        SSL_free(ssl_);
    }
    ::close(fd_);
}

Connection *Connection::current() { return t_current; }
void Connection::set_current(Connection *connection) { t_current = connection; }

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

void Connection::start_body(std::size_t declared_bytes) {
    const auto needed = std::chrono::seconds(declared_bytes / BODY_MIN_BYTES_PER_SECOND);
    deadline_ = Clock::now() + std::max<std::chrono::seconds>(limits_.header_deadline, needed);
}

bool Connection::is_readable() const {
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
    return wait(POLLIN);
}

bool Connection::is_writable() const {
    pollfd p{fd_, POLLOUT, 0};
    return ::poll(&p, 1, static_cast<int>(limits_.io_timeout.count() * 1000)) > 0 && !(p.revents & (POLLERR | POLLHUP));
}

ssize_t Connection::read(char *ptr, size_t size) {
    if (size == 0) return 0;
    for (;;) {
        if (ssl_ != nullptr) {
            const int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
            if (n > 0) return n;
            const int error = SSL_get_error(ssl_, n);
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

bool Connection::handshake() {
    if (ssl_ == nullptr) return true;
    for (;;) {
        const int n = SSL_accept(ssl_);
        if (n == 1) return true;
        const int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_WANT_READ && wait(POLLIN)) continue;
        if (error == SSL_ERROR_WANT_WRITE && wait(POLLOUT)) continue;
        expired_ = true;  // no clean shutdown of a failed handshake
        return false;
    }
}

bool Connection::wait_for_request(std::chrono::seconds idle) {
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int ready;
    do ready = ::poll(p, 2, static_cast<int>(idle.count() * 1000));
    while (ready < 0 && errno == EINTR);
    return ready > 0 && !(p[1].revents & POLLIN) && (p[0].revents & POLLIN);
}

// ---- Listener -------------------------------------------------------------------

Listener::Listener(ListenerKind kind, Address address, ConnectionLimits limits, SSL_CTX *tls, Router &router)
    : kind_(kind), address_(std::move(address)), limits_(limits), tls_(tls), router_(router) {
    // What the answers' Keep-Alive header tells the client.
    router_.set_keep_alive_timeout(limits_.keep_alive.count());
    router_.set_keep_alive_max_count(limits_.keep_alive_max);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

Listener::~Listener() {
    stop();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    ::close(stop_fd_);
}

std::string Listener::bind() {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string port = std::to_string(address_.port);
    if (::getaddrinfo(address_.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr)
        throw ConfigError("não foi possível escutar em " + address_.text() + ": endereço inválido");
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

void Listener::start() {
    for (std::size_t i = 0; i < limits_.max_connections; ++i) workers_.emplace_back([this] { work(); });
    acceptor_ = std::thread([this] { accept_loop(); });
}

void Listener::stop() {
    if (stopping_.exchange(true)) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
    {
        std::lock_guard lock(mutex_);
        wake_.notify_all();
    }
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread &t : workers_) t.join();
    workers_.clear();
    for (const Pending &p : pending_) ::close(p.fd);
    pending_.clear();
}

void Listener::note_refusal(const std::string &address, const char *why) {
    // One line now and then: a flood must not fill the log.
    const auto now = Clock::now();
    if (now - last_refusal_log_ < std::chrono::seconds(10)) return;
    last_refusal_log_ = now;
    std::fprintf(stderr, "%s conexão recusada origem=%s motivo=%s\n", utc_now().c_str(), address.c_str(), why);
}

void Listener::accept_loop() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (p[1].revents & POLLIN) return;
        if (!(p[0].revents & POLLIN)) continue;
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Out of descriptors: wait a little instead of spinning on the
            // connection that cannot be taken.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                pollfd s{stop_fd_, POLLIN, 0};
                ::poll(&s, 1, 10);
            }
            continue;
        }
        const std::string address = address_of(peer, nullptr);
        std::unique_lock lock(mutex_);
        const char *why = admitted_ >= limits_.max_connections               ? "limite-de-conexoes"
                          : per_address_[address] >= limits_.max_per_address ? "limite-por-endereco"
                                                                             : nullptr;
        if (why != nullptr) {
            if (per_address_[address] == 0) per_address_.erase(address);
            note_refusal(address, why);
            lock.unlock();
            ::close(fd);
            continue;
        }
        ++admitted_;
        ++per_address_[address];
        pending_.push_back({fd, address});
        wake_.notify_one();
    }
}

void Listener::work() {
    for (;;) {
        Pending next;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
            if (stopping_) return;  // stop() closes what is still queued
            next = pending_.front();
            pending_.pop_front();
        }
        serve(next.fd);
        std::lock_guard lock(mutex_);
        --admitted_;
        if (--per_address_[next.address] == 0) per_address_.erase(next.address);
    }
}

void Listener::serve(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL *ssl = nullptr;
    if (tls_ != nullptr) {
        ssl = SSL_new(tls_);
        if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
            if (ssl) SSL_free(ssl);
            ::close(fd);
            return;
        }
        SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    Connection connection(fd, ssl, limits_, stop_fd_);
    if (!connection.handshake()) return;
    Connection::set_current(&connection);
    for (std::size_t count = limits_.keep_alive_max; count > 0; --count) {
        // The first request's deadline runs from the connection's start.
        const bool first = count == limits_.keep_alive_max;
        if (stopping_ || !connection.wait_for_request(first ? limits_.header_deadline : limits_.keep_alive)) break;
        if (!first) connection.start_request();
        bool closed = false;
        const bool last = count == 1 || stopping_;
        if (!router_.process_request(connection, last, closed, nullptr) || closed || connection.closing()) break;
    }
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
    const unsigned long e = ERR_peek_last_error();
    const char *reason = e ? ERR_reason_error_string(e) : nullptr;
    ERR_clear_error();
    return reason ? std::string(" (") + reason + ")" : std::string();
}

}  // namespace

SSL_CTX *make_tls_context(const TlsSettings &tls) {
    check_readable(tls.certificate_file, "tls.certificado");
    check_readable(tls.key_file, "tls.chave");
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) throw ConfigError("tls: o OpenSSL não criou o contexto");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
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
