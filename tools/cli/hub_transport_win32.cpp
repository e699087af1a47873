// The way to a ziduve-hub on Windows: WinHTTP, with the system's TLS. With
// --hub-ca the hub's certificate is checked here, against that file alone
// (WinHTTP has no option for a CA file): a first request that carries
// nothing of the command (no token, no fields) brings the certificate,
// which must chain to the file's certificate and be valid for the host;
// only then does the command go, over the same connection, and its
// certificate must be the one checked.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h.
#include <bcrypt.h>
#include <wincrypt.h>
#include <windows.h>
#include <winhttp.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>

#include "cli.h"
#include "files_platform.h"
#include "hub_transport.h"
#include "win32_text.h"

namespace ziduve::cli::hub {

namespace {

struct InternetHandle {
    HINTERNET handle = nullptr;
    explicit InternetHandle(HINTERNET h) : handle(h) {}
    ~InternetHandle() {
        if (handle != nullptr) WinHttpCloseHandle(handle);
    }
    InternetHandle(const InternetHandle &) = delete;
    InternetHandle &operator=(const InternetHandle &) = delete;
};

struct CertificateDeleter {
    void operator()(const CERT_CONTEXT *c) const { CertFreeCertificateContext(c); }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateDeleter>;

struct StoreDeleter {
    void operator()(void *s) const { CertCloseStore(s, 0); }
};
using Store = std::unique_ptr<void, StoreDeleter>;

struct ChainDeleter {
    void operator()(const CERT_CHAIN_CONTEXT *c) const { CertFreeCertificateChain(c); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainDeleter>;

struct EngineDeleter {
    void operator()(HCERTCHAINENGINE e) const { CertFreeCertificateChainEngine(e); }
};
using Engine = std::unique_ptr<std::remove_pointer_t<HCERTCHAINENGINE>, EngineDeleter>;

// WinHTTP's, Winsock's and the certificate checks' words for an error.
std::string system_words(DWORD code) {
    // The checks' usual verdicts, which not every system has words for.
    switch (static_cast<HRESULT>(code)) {
    case CERT_E_UNTRUSTEDROOT: return "a cadeia termina numa raiz em que não se confia";
    case CERT_E_CHAINING: return "não foi possível montar a cadeia até uma raiz";
    case TRUST_E_CERT_SIGNATURE: return "assinatura do certificado inválida";
    case CERT_E_WRONG_USAGE: return "o certificado não é para servidores TLS";
    case CERT_E_REVOKED: return "certificado revogado";
    default: break;
    }
    std::string text;
    wchar_t *buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                       FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t *>(&buffer), 0,
                                   nullptr);
    if (n > 0 && buffer != nullptr) text = utf8_text(std::wstring_view(buffer, n));
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text.empty() ? "erro " + std::to_string(code) : text + " (erro " + std::to_string(code) + ")";
}

// --hub-ca's certificates (PEM, one or more) in a store of their own; null
// when none could be read.
Store authority_store(const std::string &path) {
    std::ifstream in(files::path_from_utf8(path), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!store) return nullptr;
    int added = 0;
    constexpr std::string_view BEGIN = "-----BEGIN CERTIFICATE-----", END = "-----END CERTIFICATE-----";
    for (std::size_t at = text.find(BEGIN); at != std::string::npos; at = text.find(BEGIN, at + 1)) {
        const std::size_t end = text.find(END, at);
        if (end == std::string::npos) break;
        const std::string pem = text.substr(at, end + END.size() - at);
        DWORD size = 0;
        if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                  &size, nullptr, nullptr))
            continue;
        std::string der(size, '\0');
        if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                  reinterpret_cast<BYTE *>(der.data()), &size, nullptr, nullptr))
            continue;
        if (CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
                                             size, CERT_STORE_ADD_ALWAYS, nullptr))
            ++added;
    }
    return added > 0 ? std::move(store) : nullptr;
}

// The address's bytes when the host is an IP address.
std::optional<std::string> ip_bytes(const std::string &host) {
    in6_addr v6{};
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return std::string(reinterpret_cast<const char *>(&v4), 4);
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return std::string(reinterpret_cast<const char *>(&v6), 16);
    return std::nullopt;
}

bool same_letters(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() && CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                                        static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// A DNS name of the certificate against the host, "*." matching one label.
bool name_matches(std::wstring_view pattern, std::wstring_view host) {
    if (pattern.size() > 2 && pattern.substr(0, 2) == L"*.") {
        const std::size_t dot = host.find(L'.');
        return dot != std::wstring_view::npos && dot > 0 && same_letters(pattern.substr(1), host.substr(dot));
    }
    return same_letters(pattern, host);
}

// Whether the certificate is valid for the host (its subjectAltName; the
// common name only for a name, and only without DNS names), and the names
// it is valid for: "IP:127.0.0.1, DNS:hub.loja".
bool valid_for(const CERT_CONTEXT *cert, const std::string &host, std::string &names) {
    const std::optional<std::string> ip = ip_bytes(host);
    const std::wstring wide_host = wide_text(host);
    bool matched = false, any_dns = false;
    auto add = [&names](const std::string &name) { names += (names.empty() ? "" : ", ") + name; };
    const CERT_EXTENSION *extension = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                                        cert->pCertInfo->rgExtension);
    CERT_ALT_NAME_INFO *info = nullptr;
    DWORD size = 0;
    if (extension != nullptr &&
        CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData, extension->Value.cbData,
                            CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size)) {
        for (DWORD i = 0; i < info->cAltEntry; ++i) {
            const CERT_ALT_NAME_ENTRY &e = info->rgAltEntry[i];
            if (e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
                any_dns = true;
                add("DNS:" + utf8_text(e.pwszDNSName));
                if (!ip && name_matches(e.pwszDNSName, wide_host)) matched = true;
            } else if (e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
                const std::string bytes(reinterpret_cast<const char *>(e.IPAddress.pbData), e.IPAddress.cbData);
                char text[INET6_ADDRSTRLEN] = "";
                if (bytes.size() == 4 || bytes.size() == 16)
                    inet_ntop(bytes.size() == 4 ? AF_INET : AF_INET6, e.IPAddress.pbData, text, sizeof text);
                add(std::string("IP:") + text);
                if (ip && *ip == bytes) matched = true;
            }
        }
        LocalFree(info);
    }
    if (!names.empty()) return matched;
    wchar_t common[256] = L"";
    CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char *>(szOID_COMMON_NAME), common, 256);
    if (common[0] != L'\0') {
        names = "CN=" + utf8_text(common) + " (sem subjectAltName, que os clientes exigem)";
        return !ip && !any_dns && name_matches(common, wide_host);
    }
    names = "nenhum nome";
    return false;
}

// "Jan  4 12:00:00 2028 GMT", as the Linux client says it.
std::string expiry_of(const CERT_CONTEXT *cert) {
    SYSTEMTIME t{};
    FileTimeToSystemTime(&cert->pCertInfo->NotAfter, &t);
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    std::snprintf(text, sizeof text, "%s %2u %02u:%02u:%02u %u GMT", months[(t.wMonth + 11) % 12], t.wDay, t.wHour,
                  t.wMinute, t.wSecond, t.wYear);
    return text;
}

// What is wrong with the hub's certificate: not valid for the host, out of
// its dates, or not chained to --hub-ca's certificate (authorities: null
// for the system's); nullopt when it passes.
std::optional<Failure> certificate_problem(const CERT_CONTEXT *cert, const Connection &h, void *authorities) {
    std::string names;
    if (!valid_for(cert, h.host, names)) return Failure{Cause::CertificateName, names};
    if (const LONG when = CertVerifyTimeValidity(nullptr, cert->pCertInfo); when != 0)
        return when < 0 ? Failure{Cause::CertificateNotYetValid, {}}
                        : Failure{Cause::CertificateExpired, expiry_of(cert)};

    // A chain engine whose only root is --hub-ca's certificate.
    HCERTCHAINENGINE raw_engine = nullptr;
    if (authorities != nullptr) {
        CERT_CHAIN_ENGINE_CONFIG config{};
        config.cbSize = sizeof config;
        config.hExclusiveRoot = authorities;
        // Systems (and wine) that know the exclusive root but not the
        // later fields take the structure's earlier size.
        const bool made = CertCreateCertificateChainEngine(&config, &raw_engine) ||
                          (GetLastError() == static_cast<DWORD>(E_INVALIDARG) &&
                           (config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople) +
                                            sizeof config.hExclusiveTrustedPeople,
                            CertCreateCertificateChainEngine(&config, &raw_engine)));
        if (!made)
            return Failure{
                Cause::CertificateUntrusted,
                "o sistema não montou a verificação com o certificado de --hub-ca: " + system_words(GetLastError())};
    }
    const Engine engine(raw_engine);
    char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
    char *usages[] = {server_auth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    const CERT_CHAIN_CONTEXT *raw_chain = nullptr;
    if (!CertGetCertificateChain(engine ? engine.get() : HCCE_CURRENT_USER, cert, nullptr, cert->hCertStore, &para, 0,
                                 nullptr, &raw_chain))
        return Failure{Cause::CertificateUntrusted, system_words(GetLastError())};
    const Chain chain(raw_chain);

    // The name was checked above (with IP addresses, which not every
    // system's check knows); the rest by the system's SSL rules.
    std::wstring server = wide_text(h.host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    ssl.pwszServerName = server.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status))
        return Failure{Cause::CertificateUntrusted, system_words(GetLastError())};
    if (status.dwError != 0) {
        if (status.dwError == static_cast<DWORD>(CERT_E_EXPIRED))
            return Failure{Cause::CertificateExpired, expiry_of(cert)};
        return Failure{Cause::CertificateUntrusted, system_words(status.dwError)};
    }
    // The chain's root must be --hub-ca's own certificate, whatever the
    // engine made of its exclusive root.
    if (authorities != nullptr) {
        const CERT_SIMPLE_CHAIN *simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
        const CERT_CONTEXT *root = simple != nullptr && simple->cElement > 0
                                       ? simple->rgpElement[simple->cElement - 1]->pCertContext
                                       : nullptr;
        if (root == nullptr ||
            CertFindCertificateInStore(authorities, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr) == nullptr)
            return Failure{Cause::CertificateUntrusted, "a cadeia não termina no certificado de --hub-ca"};
    }
    return std::nullopt;
}

// A connection of our own to the hub's address, to learn why WinHTTP's failed.
Failure connection_problem(const Connection &h) {
    WSADATA wsa{};
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return {Cause::ConnectFailed, "Winsock indisponível"};
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    Failure result{Cause::ConnectFailed, {}};
    if (const int rc = getaddrinfo(h.host.c_str(), h.port.c_str(), &hints, &found); rc != 0) {
        result = {Cause::Unresolved, system_words(static_cast<DWORD>(rc))};
        WSACleanup();
        return result;
    }
    int error = 0;
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
        const SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) {
            error = WSAGetLastError();
            continue;
        }
        u_long nonblocking = 1;
        ioctlsocket(s, static_cast<long>(FIONBIO), &nonblocking);
        int e = connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0 ? 0 : WSAGetLastError();
        if (e == WSAEWOULDBLOCK) {
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            FD_SET(s, &failed);
            timeval limit{CONNECT_SECONDS, 0};
            const int ready = select(0, nullptr, &writable, &failed, &limit);
            int size = sizeof e;
            if (ready == 0) e = WSAETIMEDOUT;
            else if (ready < 0) e = WSAGetLastError();
            else getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&e), &size);
        }
        closesocket(s);
        if (e == 0) {
            freeaddrinfo(found);
            WSACleanup();
            return {Cause::OpenedOnRetry, {}};
        }
        error = e;
    }
    freeaddrinfo(found);
    WSACleanup();
    switch (error) {
    case WSAECONNREFUSED: return {Cause::Refused, {}};
    case WSAETIMEDOUT: return {Cause::TimedOut, {}};
    default: return {Cause::ConnectFailed, system_words(static_cast<DWORD>(error))};
    }
}

// The flags that leave the certificate's checks to certificate_problem.
constexpr DWORD CHECKED_HERE = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                               SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;

Certificate server_certificate(HINTERNET request) {
    const CERT_CONTEXT *cert = nullptr;
    DWORD size = sizeof cert;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size)) return nullptr;
    return Certificate(cert);
}

// One request on the connection; the error of the step that failed, and
// whether the request may have gone out by then.
struct Sent {
    DWORD error = 0;
    bool after_sending = false;
    int status = 0;
    std::string body;
};

Sent send_request(HINTERNET request, const std::wstring &headers, std::string &payload, bool read_body) {
    Sent s;
    if (!WinHttpSendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L), payload.empty() ? nullptr : payload.data(),
                            static_cast<DWORD>(payload.size()), static_cast<DWORD>(payload.size()), 0)) {
        s.error = GetLastError();
        return s;
    }
    s.after_sending = true;
    if (!WinHttpReceiveResponse(request, nullptr)) {
        s.error = GetLastError();
        return s;
    }
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    s.status = static_cast<int>(status);
    for (;;) {
        char chunk[8192];
        DWORD got = 0;
        if (!WinHttpReadData(request, chunk, sizeof chunk, &got)) {
            s.error = GetLastError();
            return s;
        }
        if (got == 0) break;
        if (read_body) s.body.append(chunk, got);
    }
    return s;
}

bool is_tls_error(DWORD e) {
    return e == ERROR_WINHTTP_SECURE_FAILURE || e == ERROR_WINHTTP_SECURE_CHANNEL_ERROR ||
           e == ERROR_WINHTTP_SECURE_INVALID_CERT || e == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID ||
           e == ERROR_WINHTTP_SECURE_CERT_CN_INVALID || e == ERROR_WINHTTP_SECURE_INVALID_CA ||
           e == ERROR_WINHTTP_SECURE_CERT_REV_FAILED || e == ERROR_WINHTTP_SECURE_CERT_REVOKED ||
           e == ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE || e == ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED;
}

std::string form_encoded(const Fields &fields) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const auto &[name, value] : fields) {
        if (!out.empty()) out += '&';
        for (const std::string *part : {&name, &value}) {
            for (const unsigned char c : *part) {
                if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '~') {
                    out += static_cast<char>(c);
                } else {
                    out += '%';
                    out += digits[c >> 4];
                    out += digits[c & 15];
                }
            }
            if (part == &name) out += '=';
        }
    }
    return out;
}

}  // namespace

std::variant<Answer, Failure> post_form(const Connection &h, const std::string &method, const Fields &fields,
                                        const std::string &idempotency_key) {
    unsigned long port = 0;
    try {
        std::size_t used = 0;
        port = std::stoul(h.port, &used);
        if (used != h.port.size() || port == 0 || port > 65535) throw std::out_of_range("port");
    } catch (const std::exception &) {
        throw UsageError("--hub: URL inválida");
    }
    const InternetHandle session(
        WinHttpOpen(L"ziduve", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (session.handle == nullptr) return Failure{Cause::ConnectFailed, system_words(GetLastError())};
    WinHttpSetTimeouts(session.handle, CONNECT_SECONDS * 1000, CONNECT_SECONDS * 1000, WRITE_SECONDS * 1000,
                       READ_SECONDS * 1000);
    const InternetHandle connection(
        WinHttpConnect(session.handle, wide_text(h.host).c_str(), static_cast<INTERNET_PORT>(port), 0));
    if (connection.handle == nullptr) throw UsageError("--hub: URL inválida");

    Store authorities;
    if (h.tls && !h.ca_file.empty()) {
        authorities = authority_store(h.ca_file);
        if (!authorities) return Failure{Cause::CaFileUnloadable, {}};
    }
    const DWORD secure = h.tls ? WINHTTP_FLAG_SECURE : 0;
    auto open_request = [&](const wchar_t *verb, const std::string &path, bool checked_here) {
        HINTERNET r = WinHttpOpenRequest(connection.handle, verb, wide_text(path).c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, secure);
        // The hub never redirects; a redirect must not take the token elsewhere.
        DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        if (r != nullptr) WinHttpSetOption(r, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
        if (r != nullptr && checked_here) {
            DWORD flags = CHECKED_HERE;
            WinHttpSetOption(r, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
        }
        return r;
    };
    // What went wrong with a request that failed before its answer.
    auto failure_of = [&](const Sent &s) -> Failure {
        switch (s.error) {
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: return connection_problem(h);
        case ERROR_WINHTTP_CANNOT_CONNECT: return connection_problem(h);
        case ERROR_WINHTTP_TIMEOUT:
            if (!s.after_sending) return {Cause::TimedOut, {}};
            return {Cause::Dropped, {}, true};
        default: break;
        }
        if (is_tls_error(s.error)) {
            if (!h.tls) return {Cause::Dropped, {}, s.after_sending};
            // The system refused the certificate: a request of our own that
            // leaves its checks to us says why.
            const InternetHandle probe(open_request(L"HEAD", h.base + "/", true));
            std::string nothing;
            if (probe.handle != nullptr && send_request(probe.handle, L"", nothing, false).error == 0)
                if (Certificate cert = server_certificate(probe.handle))
                    if (std::optional<Failure> problem = certificate_problem(cert.get(), h, authorities.get()))
                        return *problem;
            return {Cause::TlsFailed, {}};
        }
        return {Cause::Dropped, {}, s.after_sending};
    };

    // With --hub-ca, nothing of the command goes before the certificate is checked.
    Certificate checked;
    if (authorities) {
        const InternetHandle probe(open_request(L"HEAD", h.base + "/", true));
        if (probe.handle == nullptr) return Failure{Cause::ConnectFailed, system_words(GetLastError())};
        std::string nothing;
        const Sent s = send_request(probe.handle, L"", nothing, false);
        if (s.error != 0) return failure_of(s);
        checked = server_certificate(probe.handle);
        if (!checked) return Failure{Cause::TlsFailed, {}};
        if (std::optional<Failure> problem = certificate_problem(checked.get(), h, authorities.get())) return *problem;
    }

    const InternetHandle request(open_request(L"POST", h.base + "/" + method, static_cast<bool>(authorities)));
    if (request.handle == nullptr) return Failure{Cause::ConnectFailed, system_words(GetLastError())};
    std::string headers = "Content-Type: application/x-www-form-urlencoded\r\n";
    if (!h.token.empty()) headers += "Authorization: Bearer " + h.token + "\r\n";
    if (!idempotency_key.empty()) headers += "Idempotency-Key: " + idempotency_key + "\r\n";
    std::string payload = form_encoded(fields);
    const Sent s = send_request(request.handle, wide_text(headers), payload, true);
    if (authorities) {
        // The answer must have come over the connection whose certificate was checked.
        const Certificate used = server_certificate(request.handle);
        if (used && !CertCompareCertificate(X509_ASN_ENCODING, checked->pCertInfo, used->pCertInfo))
            return Failure{Cause::CertificateUntrusted, "o hub mudou de certificado entre a verificação e o envio"};
    }
    if (s.error != 0) return failure_of(s);
    return Answer{s.status, s.body};
}

void random_bytes(unsigned char *buffer, std::size_t size) {
    if (BCryptGenRandom(nullptr, buffer, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
        throw std::runtime_error("BCryptGenRandom");
}

FileRead read_ca_file(const std::string &path) {
    FileRead file;
    const std::wstring wide = wide_text(path);
    const HANDLE f = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        file.status = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? FileRead::Status::Missing
                                                                             : FileRead::Status::Unopenable;
        file.reason = windows_error_text(e);
        return file;
    }
    char chunk[4096];
    DWORD got = 0;
    BOOL ok = TRUE;
    while ((ok = ReadFile(f, chunk, sizeof chunk, &got, nullptr)) && got > 0 && file.text.size() < (1u << 20))
        file.text.append(chunk, got);
    if (!ok) {
        file.status = FileRead::Status::Unreadable;
        file.reason = windows_error_text(GetLastError());
    }
    CloseHandle(f);
    return file;
}

}  // namespace ziduve::cli::hub
