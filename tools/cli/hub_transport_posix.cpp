// The way to a ziduve-hub on Linux: cpp-httplib over OpenSSL. When the
// client gets no answer, a connection and a handshake of our own, checked
// the way the client checks, tell why.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "cli.h"
#include "hub_transport.h"

namespace ziduve::cli::hub {

namespace {

// A connection of our own to the hub's address, to learn why the client's
// failed: the connected descriptor, or -1 with errno's value in error (or
// the resolver's complaint in unresolved).
int probe_connection(const Connection &h, int &error, std::string &unresolved) {
    addrinfo hints{};
    // Without a socket type, the resolver would list the same address again for each kind of
    // socket. The family stays open, so a name can yield both IPv4 and IPv6 addresses.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (const int rc = ::getaddrinfo(h.host.c_str(), h.port.c_str(), &hints, &found); rc != 0) {
        unresolved = ::gai_strerror(rc);
        return -1;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> held(found, ::freeaddrinfo);
    error = 0;
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
        // Non-blocking, so that connect returns at once with EINPROGRESS and the poll below sets
        // the limit on the wait. CONNECT_SECONDS applies to each address: a name with two silent
        // addresses takes 20 seconds to fail.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        int e = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        if (e == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, CONNECT_SECONDS * 1000);
            // A writable socket only means that the attempt has ended, well or badly. The outcome
            // is in SO_ERROR, which replaces EINPROGRESS in e: 0 once connected, otherwise a code
            // such as ECONNREFUSED.
            socklen_t size = sizeof e;
            if (ready == 0) e = ETIMEDOUT;
            else if (ready < 0) e = errno;
            else ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &size);
        }
        // The descriptor goes back to blocking mode before it is handed over, because
        // certificate_problem runs SSL_connect on it as a single call. The caller must close it.
        if (e == 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        ::close(fd);
        // Each failed address overwrites the one before. If the first times out and the second
        // refuses, the caller sees ECONNREFUSED.
        error = e;
    }
    return -1;
}

// Why no connection could be made, from a connection attempt of our own.
Failure connection_problem(const Connection &h) {
    int error = 0;
    std::string unresolved;
    const int fd = probe_connection(h, error, unresolved);
    if (fd >= 0) {
        ::close(fd);
        // The address does accept connections now, so this attempt cannot explain the client's
        // failure; the cause says just that.
        return {Cause::OpenedOnRetry, {}};
    }
    // Tested before the switch, since a failed lookup leaves error at 0, which would come out as
    // ConnectFailed with a meaningless text.
    if (!unresolved.empty()) return {Cause::Unresolved, unresolved};
    switch (error) {
    case ECONNREFUSED: return {Cause::Refused, {}};
    case ETIMEDOUT: return {Cause::TimedOut, {}};
    default: return {Cause::ConnectFailed, std::strerror(error)};
    }
}

// The names a certificate is valid for: "IP:127.0.0.1, DNS:hub.loja".
std::string certificate_names(X509 *cert) {
    std::string names;
    auto add = [&names](const std::string &name) { names += (names.empty() ? "" : ", ") + name; };
    // Null when the certificate has no subjectAltName: the loop is then skipped and
    // GENERAL_NAMES_free accepts the null. Otherwise the decoded list is ours to free.
    auto *general = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; general != nullptr && i < sk_GENERAL_NAME_num(general); ++i) {
        const GENERAL_NAME *g = sk_GENERAL_NAME_value(general, i);
        if (g->type == GEN_DNS) {
            const unsigned char *data = ASN1_STRING_get0_data(g->d.dNSName);
            // Built from pointer and length, because an ASN.1 string may contain zero bytes.
            add("DNS:" + std::string(reinterpret_cast<const char *>(data),
                                     static_cast<std::size_t>(ASN1_STRING_length(g->d.dNSName))));
        } else if (g->type == GEN_IPADD) {
            const int size = ASN1_STRING_length(g->d.iPAddress);
            const unsigned char *data = ASN1_STRING_get0_data(g->d.iPAddress);
            char text[INET6_ADDRSTRLEN] = "";
            if (size == 4 || size == 16) ::inet_ntop(size == 4 ? AF_INET : AF_INET6, data, text, sizeof text);
            add(std::string("IP:") + text);
        }
    }
    GENERAL_NAMES_free(general);
    if (!names.empty()) return names;
    // Reached only when no DNS or IP entry was found. The common name is shown as a hint for the
    // message, cut to fit 255 characters.
    char common[256] = "";
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, common, sizeof common) > 0)
        return std::string("CN=") + common + " (sem subjectAltName, que os clientes exigem)";
    return "nenhum nome";
}

// Prints the certificate's end date into a memory BIO. The BIO keeps ownership of the bytes, so
// they are copied into the string before it is freed on return.
std::string expiry_of(X509 *cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    ASN1_TIME_print(out.get(), X509_get0_notAfter(cert));
    char *data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// What is wrong with the hub's certificate for this client, from a
// handshake of our own checked the way the client checks it; nullopt when
// no certificate could be had or it passes.
std::optional<Failure> certificate_problem(const Connection &h) {
    const std::string &ca_file = h.ca_file;
    int error = 0;
    std::string unresolved;
    const int fd = probe_connection(h, error, unresolved);
    if (fd < 0) return std::nullopt;
    // Limits each single read or write on the socket, not the handshake as a whole, so that a
    // server that accepts and then stays silent cannot hold the diagnosis forever.
    const timeval limit{CONNECT_SECONDS, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // The context keeps OpenSSL's default for clients, which completes the handshake even when the
    // certificate fails verification. That is what lets the code below obtain a bad certificate
    // and examine it by hand.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(ctx ? SSL_new(ctx.get()) : nullptr, SSL_free);
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!ssl || !store || !check) {
        ::close(fd);
        return std::nullopt;
    }
    in6_addr ip{};
    // An IP address is matched against the certificate's IP entries, a name against its DNS
    // entries. The parsed value in ip is not used; in6_addr is simply large enough for both
    // families.
    const bool is_ip = ::inet_pton(AF_INET, h.host.c_str(), &ip) == 1 ||
                       ::inet_pton(AF_INET6, h.host.c_str(), &ip) == 1;
    SSL_set_fd(ssl.get(), fd);
    // Server name indication carries host names only, not address literals. A server with several
    // certificates needs it to present the one for this name.
    if (!is_ip) SSL_set_tlsext_host_name(ssl.get(), h.host.c_str());
    const bool shaken = SSL_connect(ssl.get()) == 1;
    // This takes a reference of its own, hence the X509_free. The chain passed to
    // X509_STORE_CTX_init further down is only borrowed from ssl, which must outlive the
    // verification.
    std::unique_ptr<X509, decltype(&X509_free)> cert(shaken ? SSL_get1_peer_certificate(ssl.get()) : nullptr,
                                                     X509_free);
    std::optional<Failure> problem;
    if (cert) {
        const bool loaded = ca_file.empty() ? X509_STORE_set_default_paths(store.get()) == 1
                                            : X509_STORE_load_file(store.get(), ca_file.c_str()) == 1;
        // Checked separately because X509_verify_cert, as set up here, judges the chain and the
        // dates but not the host.
        const bool named = is_ip ? X509_check_ip_asc(cert.get(), h.host.c_str(), 0) == 1
                                 : X509_check_host(cert.get(), h.host.c_str(), h.host.size(), 0, nullptr) == 1;
        X509_STORE_CTX_init(check.get(), store.get(), cert.get(), SSL_get_peer_cert_chain(ssl.get()));
        const bool trusted = loaded && X509_verify_cert(check.get()) == 1;
        const int why = X509_STORE_CTX_get_error(check.get());
        // The name comes first: a certificate that is both expired and issued for another host is
        // reported as CertificateName, with the names it does cover.
        if (!named) problem = Failure{Cause::CertificateName, certificate_names(cert.get())};
        else if (!trusted && (why == X509_V_ERR_CERT_HAS_EXPIRED))
            problem = Failure{Cause::CertificateExpired, expiry_of(cert.get())};
        else if (!trusted && why == X509_V_ERR_CERT_NOT_YET_VALID) problem = Failure{Cause::CertificateNotYetValid, {}};
        else if (!trusted) problem = Failure{Cause::CertificateUntrusted, X509_verify_cert_error_string(why)};
    }
    ::close(fd);
    return problem;
}

// Why the client got no HTTP answer.
Failure unreachable_problem(const Connection &h, httplib::Error error) {
    // A timeout is reported directly, without a second attempt that could wait as long again.
    // Connection and TLS errors carry too little detail, so those cases probe the hub anew.
    switch (error) {
    case httplib::Error::ConnectionTimeout: return {Cause::TimedOut, {}};
    case httplib::Error::Connection: return connection_problem(h);
    case httplib::Error::SSLLoadingCerts:
        return {h.ca_file.empty() ? Cause::SystemAuthorities : Cause::CaFileUnloadable, {}};
    case httplib::Error::SSLServerVerification:
    case httplib::Error::SSLConnection:
        if (std::optional<Failure> problem = certificate_problem(h)) return *problem;
        // Also the result when certificate_problem could not connect or finish its own handshake,
        // as it returns nullopt then.
        return {Cause::TlsFailed, {}};
    // The one case that sets worth_resending: here the request may already have reached the hub.
    default: return {Cause::Dropped, {}, true};
    }
}

}  // namespace

// Each call makes its own client, so nothing carries over between requests. An unusable origin is
// thrown as a UsageError; failures of the connection come back as a Failure.
std::variant<Answer, Failure> post_form(const Connection &h, const std::string &method, const Fields &fields,
                                        const std::string &idempotency_key) {
    httplib::Client client(h.origin);
    if (!client.is_valid()) throw UsageError("--hub: URL inválida");
    // Left unset when no file was given, so that httplib falls back on the system's authorities.
    if (!h.ca_file.empty()) client.set_ca_cert_path(h.ca_file.c_str());
    client.enable_server_certificate_verification(true);
    if (!h.token.empty()) client.set_bearer_token_auth(h.token.c_str());
    client.set_connection_timeout(CONNECT_SECONDS);
    client.set_read_timeout(READ_SECONDS);
    client.set_write_timeout(WRITE_SECONDS);
    httplib::Headers headers;
    if (!idempotency_key.empty()) headers.emplace("Idempotency-Key", idempotency_key);
    httplib::Result result = client.Post(h.base + "/" + method, headers, fields);
    if (!result) return unreachable_problem(h, result.error());
    // Any HTTP status counts as an answer, 401 or 500 included; judging it is left to the caller.
    return Answer{result->status, result->body};
}

// getrandom may deliver fewer bytes than asked, so got advances until the buffer is full. An
// interrupted call is repeated; any other error throws, and the buffer may then be partly filled.
// With size 0 nothing is called.
void random_bytes(unsigned char *buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::getrandom(buffer + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("getrandom");
        got += static_cast<std::size_t>(n);
    }
}

// A failed open is told apart from a failed read: a missing path gives Missing, while a directory
// opens but cannot be read and gives Unreadable. An empty file is Read with empty text.
FileRead read_ca_file(const std::string &path) {
    FileRead file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        file.status = e == ENOENT ? FileRead::Status::Missing : FileRead::Status::Unopenable;
        file.reason = std::strerror(e);
        return file;
    }
    char chunk[4096];
    ssize_t n = 0;
    // The size is tested before each append, so the text can pass 1 MiB by less than one chunk.
    // Reaching the limit still counts as Read.
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0 && file.text.size() < (1u << 20))
        file.text.append(chunk, static_cast<std::size_t>(n));
    // Saved before close, which may overwrite errno. It is only meaningful when n is negative.
    const int e = errno;
    ::close(fd);
    if (n < 0) {
        file.status = FileRead::Status::Unreadable;
        file.reason = std::strerror(e);
    }
    return file;
}

}  // namespace ziduve::cli::hub
