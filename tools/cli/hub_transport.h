// The way to a ziduve-hub, one implementation per system
// (hub_transport_posix.cpp: cpp-httplib and OpenSSL; hub_transport_win32.cpp:
// WinHTTP and the system's certificate services). The client of
// hub_client.cpp builds the request and reads the answer; a transport sends
// it and, when there is no answer, says why in a Failure, which the client
// turns into words (one text per cause, the same on every system).
#pragma once

#include <map>
#include <string>
#include <variant>

namespace ziduve::cli::hub {

// The hub's address and the connection to it, checked as the command line gave them.
struct Connection {
    std::string origin;  // scheme://host:port
    std::string base;    // "/hub/v1"
    std::string host;    // without the brackets of an IPv6 address
    std::string port;
    bool tls = true;
    std::string ca_file;  // --hub-ca, checked readable and PEM; empty: the system's authorities
    std::string token;
    std::string token_source;  // "do arquivo F", for the messages
    int checkout = -1;
};

inline constexpr int CONNECT_SECONDS = 10;
inline constexpr int READ_SECONDS = 3600;  // the hub answers once the device has; some commands take half an hour
inline constexpr int WRITE_SECONDS = 60;

// Why a request got no HTTP answer.
enum class Cause {
    Unresolved,              // detail: the resolver's words
    Refused,                 // nothing listens on the port
    TimedOut,                // no answer to the connection within CONNECT_SECONDS
    ConnectFailed,           // detail: the system's words
    OpenedOnRetry,           // the client's connection failed, a second one opened
    CertificateName,         // detail: the names the certificate is valid for
    CertificateExpired,      // detail: when it expired
    CertificateNotYetValid,  //
    CertificateUntrusted,    // detail: the verifier's words
    SystemAuthorities,       // the system's authorities could not be loaded
    CaFileUnloadable,        // --hub-ca's file could not be loaded as a certificate
    TlsFailed,               // no handshake, nothing wrong seen in the certificate
    Dropped,                 // the connection was lost before the answer
};

struct Failure {
    Cause cause;
    std::string detail;
    // The request may have gone out: a fiscal call is sent once more with its key.
    bool worth_resending = false;
};

struct Answer {
    int status = 0;
    std::string body;
};

// Form fields in the order they are sent.
using Fields = std::multimap<std::string, std::string>;

// POST h.base + "/" + method with the fields form-encoded, the token as a
// bearer token when there is one, and Idempotency-Key when the key is not
// empty; the certificate is checked against --hub-ca (or the system's
// authorities) and the host before anything is sent.
std::variant<Answer, Failure> post_form(const Connection &h, const std::string &method, const Fields &fields,
                                        const std::string &idempotency_key);

// Fills the buffer with random bytes from the system; throws
// std::runtime_error when it cannot.
void random_bytes(unsigned char *buffer, std::size_t size);

// --hub-ca's file, read before any connection so that a missing or
// unreadable file is said as such, not as a failed handshake.
struct FileRead {
    enum class Status { Read, Missing, Unopenable, Unreadable } status = Status::Read;
    std::string reason;  // the system's words, when not read
    std::string text;    // at most about 1 MiB
};
FileRead read_ca_file(const std::string &path);

}  // namespace ziduve::cli::hub
