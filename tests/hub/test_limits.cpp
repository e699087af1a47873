// One hub per device, and a hub that keeps answering its checkouts while
// an address that is not allowed floods it, silent or slow connections from
// many addresses are held open, or bytes trickle in.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "hub_rig.h"
#include "raw_client.h"

namespace ziduve::test {
namespace {

using namespace std::chrono_literals;

std::string port_of(const std::string &url) { return url.substr(url.rfind(':') + 1); }

TEST(HubInstances, ASecondHubOnTheSameAddressOrJournalIsRefusedAtStart) {
    HubRig rig;
    rig.start({.tls = false, .compat_clients = {{"127.0.0.1", 1}}});
    EXPECT_NE(rig.log().find("SAT consultado na partida: codigo=08000"), std::string::npos) << rig.log();

    const std::string address = "127.0.0.1:" + port_of(rig.compat_url());
    ProgramRun same_address = rig.run_hub({"--listen", address, "--compat", "127.0.0.1=1", "--codigo-ativacao",
                                           "@codigo-ativacao", "--diario", "outro.db"});
    EXPECT_EQ(same_address.status, 2) << same_address.err;
    EXPECT_NE(same_address.err.find(address), std::string::npos) << same_address.err;
    EXPECT_NE(same_address.err.find("em uso"), std::string::npos) << same_address.err;

    ProgramRun same_journal = rig.run_hub({"--listen", "127.0.0.1:0", "--compat", "127.0.0.1=1", "--codigo-ativacao",
                                           "@codigo-ativacao", "--diario", rig.journal_path()});
    EXPECT_EQ(same_journal.status, 2) << same_journal.err;
    EXPECT_NE(same_journal.err.find("pid " + std::to_string(rig.pid())), std::string::npos) << same_journal.err;

    // Neither reached the device, and the first hub serves on.
    EXPECT_EQ(rig.sat().request_count(), 0u);
    EXPECT_EQ(code_of(rig.call_as(1, "consultarsat").retorno()), "08000");
}

TEST(HubInstances, ADeviceThatDoesNotAnswerAtStartIsLoggedAndTriedAgainAtEachCall) {
    HubRig rig;
    rig.sat().unplug();
    rig.start({.tls = false, .compat_clients = {{"127.0.0.1", 1}}});
    EXPECT_NE(rig.log().find("o SAT não respondeu na partida"), std::string::npos) << rig.log();
    rig.sat().plug();
    // The first call may meet the port the library held while the device was away.
    HubReply r = rig.call_as(1, "consultarsat");
    if (code_of(r.retorno()) != "08000") r = rig.call_as(1, "consultarsat");
    EXPECT_EQ(code_of(r.retorno()), "08000") << r.body;
}

// Descriptors for the flood, within the hard limit.
void allow_descriptors(rlim_t wanted) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur >= wanted) return;
    if (limit.rlim_max < wanted) GTEST_SKIP() << "the hard limit of descriptors is " << limit.rlim_max;
    limit.rlim_cur = wanted;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

// How many of the connections the other side has closed, waiting for at
// least `wanted` of them at most 10 s.
std::size_t closed_by_peer(const std::vector<int> &fds, std::size_t wanted) {
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLRDHUP, 0});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::size_t closed = 0;
    do {
        ::poll(polls.data(), polls.size(), 100);
        closed = 0;
        for (const pollfd &p : polls) closed += (p.revents & (POLLRDHUP | POLLHUP)) ? 1 : 0;
    } while (closed < wanted && std::chrono::steady_clock::now() < deadline);
    return closed;
}

// A consultarsat request as bytes: with a bearer token when one is given,
// and the Connection header's value.
std::string consultarsat_request(int checkout, const std::string &token, const std::string &connection) {
    const std::string body = "numero_caixa=" + std::to_string(checkout);
    return "POST /hub/v1/consultarsat HTTP/1.1\r\nHost: hub\r\nConnection: " + connection +
           (token.empty() ? std::string() : "\r\nAuthorization: Bearer " + token) +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The status and body of the first answer in what the hub sent.
RawReply parse_answer(std::string text) {
    RawReply reply;
    reply.text = std::move(text);
    if (reply.text.rfind("HTTP/1.", 0) == 0 && reply.text.size() > 12)
        reply.status = std::stoi(reply.text.substr(9, 3));
    const std::size_t end = reply.text.find("\r\n\r\n");
    if (end != std::string::npos) {
        std::size_t length = reply.text.size() - end - 4;
        const std::size_t at = reply.text.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(reply.text.substr(at + 16));
        reply.body = nlohmann::json::parse(reply.text.substr(end + 4, length), nullptr, false);
    }
    return reply;
}

// How many answers the hub sent (their status lines; no body here holds one).
std::size_t answers_in(const std::string &text) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find("HTTP/1.1 ", at)) != std::string::npos; ++at) ++n;
    return n;
}

// One whole answer (its head and its Content-Length of body) from a
// connection left open, within 10 s.
std::string read_one_answer(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    char chunk[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        const std::size_t end = text.find("\r\n\r\n");
        if (end != std::string::npos) {
            const std::size_t at = text.find("Content-Length: ");
            if (at != std::string::npos && at < end && text.size() >= end + 4 + std::stoul(text.substr(at + 16))) break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

// A TLS connection from the address `from` (the hub's certificate is not
// checked: the channel is what is tested) that has sent the bytes.
struct TlsConnection {
    RawClient client;
    bool sent = false;
    TlsConnection(const std::string &from, const std::string &url, const std::string &bytes)
        : client(from, "127.0.0.1", std::stoi(port_of(url)), RawTls{}) {
        if (client.fd() < 0) {
            ADD_FAILURE() << "no connection from " << from << " to " << url;
            return;
        }
        sent = client.send(bytes);
    }
    // All the hub sends until it closes, 10 s at most.
    RawReply answer() { return parse_answer(sent ? client.read_until_close(10s) : std::string()); }
};

RawReply tls_exchange(const std::string &from, const std::string &url, const std::string &bytes) {
    return TlsConnection(from, url, bytes).answer();
}

// Waits (10 s at most) until no connection waits in the accept queue of
// the listener at url, as /proc/net/tcp shows it for the listening socket.
bool wait_for_empty_accept_queue(const std::string &url) {
    const unsigned port = static_cast<unsigned>(std::stoi(port_of(url)));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // the column names
        for (std::string slot, local, remote, state, queues; table >> slot >> local >> remote >> state >> queues;) {
            std::getline(table, line);
            if (state != "0A" || std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
            if (std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) == 0) return true;
        }
        pollfd none{-1, 0, 0};
        ::poll(&none, 1, 10);
    }
    return false;
}

TEST(HubLimits, AFloodFromAnAddressNotConfiguredIsRefusedAtAcceptAndTheCheckoutsServed) {
    constexpr std::size_t IDLE = 2000, SLOW = 64;
    allow_descriptors(IDLE + SLOW + 256);
    if (::testing::Test::IsSkipped()) return;
    HubRig rig;
    rig.start({.tls = false, .compat_clients = {{"127.0.0.2", 1}}});

    std::vector<int> flood;
    for (std::size_t i = 0; i < IDLE + SLOW; ++i) {
        const int fd = connect_from("127.0.0.3", rig.compat_url());
        ASSERT_GE(fd, 0) << "connection " << i;
        flood.push_back(fd);
    }
    // The slow ones start a request and send a byte now and then.
    const std::string slow_request = "POST /hub/v1/consultarsat HTTP/1.1\r\nHost: hub\r\n";
    for (std::size_t i = IDLE; i < flood.size(); ++i) ::send(flood[i], slow_request.data(), 1, MSG_NOSIGNAL);
    // The address is no client of the compatibility listener: every one is closed at once.
    EXPECT_EQ(closed_by_peer(flood, flood.size()), flood.size());
    for (std::size_t i = IDLE; i < flood.size(); ++i) ::send(flood[i], slow_request.data() + 1, 1, MSG_NOSIGNAL);

    // A checkout on another address is answered all the while.
    RawReply r = raw_exchange("127.0.0.2", rig.compat_url(), consultarsat_request(1, {}, "close"));
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(code_of(r.body.value("retorno", "")), "08000") << r.text;
    for (int fd : flood) ::close(fd);
}

TEST(HubLimits, SilentAndSlowConnectionsFromManyAddressesLeaveACheckoutServed) {
    constexpr std::size_t ADDRESSES = 5, PER_ADDRESS = 16, HELD = ADDRESSES * PER_ADDRESS;
    const std::string checkout_address = "127.0.0.9";
    struct Case {
        std::string what;
        bool tls;
        std::optional<int> without_request;  // the gate's bound; none: the default, above the attack
    };
    const std::vector<Case> cases = {
        {"TLS, every silent one held", true, std::nullopt},
        {"TLS, a gate of 32: the oldest give way", true, 32},
        {"plain, from configured addresses, a gate of 32", false, 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HubSetup setup{.tls = c.tls, .token_checkouts = {1}, .connections_without_request = c.without_request};
        // In plain HTTP an address that is not configured is refused at
        // accept (above): these attackers speak from configured ones.
        if (!c.tls) {
            for (std::size_t i = 0; i < ADDRESSES; ++i)
                setup.compat_clients["127.0.0." + std::to_string(2 + i)] = static_cast<int>(2 + i);
            setup.compat_clients[checkout_address] = 1;
        }
        HubRig rig;
        rig.start(setup);
        const std::string url = c.tls ? rig.tls_url() : rig.compat_url();

        std::vector<int> held;
        for (std::size_t a = 0; a < ADDRESSES; ++a)
            for (std::size_t i = 0; i < PER_ADDRESS; ++i) {
                const int fd = connect_from("127.0.0." + std::to_string(2 + a), url);
                ASSERT_GE(fd, 0);
                held.push_back(fd);
                // Every other one is slow: the first byte of a TLS record or of a request line.
                if (i % 2 == 1) ::send(fd, c.tls ? "\x16" : "P", 1, MSG_NOSIGNAL);
            }
        // Every connection is established and the hub has taken each off its
        // listening socket's queue; beyond the gate's bound, the oldest were closed.
        const std::size_t pushed_out = c.without_request ? HELD - static_cast<std::size_t>(*c.without_request) : 0;
        EXPECT_EQ(closed_by_peer(held, pushed_out), pushed_out);
        EXPECT_TRUE(wait_for_empty_accept_queue(url));

        const std::string request = consultarsat_request(1, c.tls ? rig.token(1) : "", "close");
        const RawReply r = c.tls ? tls_exchange(checkout_address, url, request)
                                 : raw_exchange(checkout_address, url, request);
        EXPECT_EQ(r.status, 200) << r.text;
        EXPECT_EQ(code_of(r.body.value("retorno", "")), "08000") << r.text;
        // The attackers were held all the while; the checkout's arrival
        // pushed one more out of a full gate.
        EXPECT_EQ(closed_by_peer(held, 0), pushed_out + (pushed_out > 0 ? 1 : 0));
        for (int fd : held) ::close(fd);
    }
}

TEST(HubLimits, SilentConnectionsTakeNoWorkerAndARequestBeyondTheBusyOnesIsAnsweredAtOnce) {
    HubRig rig;
    rig.start({.tls = false, .compat_clients = {{"127.0.0.2", 1}, {"127.0.0.3", 2}}, .connections_max = 3});
    std::vector<int> silent;
    for (int i = 0; i < 8; ++i) silent.push_back(connect_from("127.0.0.3", rig.compat_url()));
    // Three callers that keep their connections take the three workers.
    std::vector<int> kept;
    for (int i = 0; i < 3; ++i) {
        const int fd = connect_from("127.0.0.2", rig.compat_url());
        ASSERT_GE(fd, 0);
        const std::string request = consultarsat_request(1, {}, "keep-alive");
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        const std::string answer = read_one_answer(fd);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
        kept.push_back(fd);
    }
    // A fourth is told at once that the hub is busy, and not queued.
    const RawReply busy = raw_exchange("127.0.0.2", rig.compat_url(), consultarsat_request(1, {}, "close"));
    EXPECT_EQ(busy.status, 503) << busy.text;
    EXPECT_NE(busy.body.value("erro", "").find("ocupadas"), std::string::npos) << busy.text;
    EXPECT_EQ(closed_by_peer(silent, 0), 0u) << "the silent ones stay in the gate";
    EXPECT_EQ(closed_by_peer(kept, 0), 0u);
    for (int fd : silent) ::close(fd);
    for (int fd : kept) ::close(fd);
}

TEST(HubLimits, RequestsWithoutValidCredentialsGetAShareOfTheWorkersOnly) {
    HubRig rig;
    // Four workers: one for requests without a valid token. (The deadline
    // bounds how long the stalled request below holds its worker.)
    rig.start({.tls = true, .token_checkouts = {1}, .header_deadline_seconds = 3, .connections_max = 4});
    // A request with a wrong token whose body never comes holds its worker
    // (a path without a handler reads the body before it answers).
    const std::string stalled = "POST /outro HTTP/1.1\r\nHost: hub\r\nAuthorization: Bearer " + std::string(64, 'f') +
                                "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\n";
    TlsConnection holder("127.0.0.2", rig.tls_url(), stalled);
    ASSERT_TRUE(holder.sent);
    // The gate handed it on before it takes the next connection: another
    // without credentials finds the share used, a checkout's is served.
    const RawReply refused = tls_exchange("127.0.0.3", rig.tls_url(), consultarsat_request(1, "", "close"));
    EXPECT_EQ(refused.status, 503) << refused.text;
    const RawReply served = tls_exchange("127.0.0.4", rig.tls_url(), consultarsat_request(1, rig.token(1), "close"));
    EXPECT_EQ(served.status, 200) << served.text;
    EXPECT_EQ(closed_by_peer({holder.client.fd()}, 0), 0u) << "the stalled one still holds its worker";
}

TEST(HubLimits, AConnectionEndsWithARefusedCredentialOrAccess) {
    HubRig rig;
    rig.start({.tls = true, .token_checkouts = {1}, .compat_clients = {{"127.0.0.2", 2}}});
    // Two requests in one write: the second is answered only if the
    // connection outlives the first.
    struct Case {
        std::string what;
        bool tls;
        std::string first;
        int status;  // of the first; 200: the control, both answered
    };
    const std::vector<Case> cases = {
        {"TLS, a good token (both answered)", true, consultarsat_request(1, rig.token(1), "keep-alive"), 200},
        {"TLS, no token", true, consultarsat_request(1, "", "keep-alive"), 401},
        {"TLS, a wrong token", true, consultarsat_request(1, std::string(64, 'f'), "keep-alive"), 401},
        {"TLS, another checkout's number", true, consultarsat_request(2, rig.token(1), "keep-alive"), 403},
        {"plain, the hub's own machine calls a method", false, consultarsat_request(2, "", "keep-alive"), 403},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string second = c.tls ? consultarsat_request(1, rig.token(1), "close")
                                         : "GET /metrics HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n\r\n";
        const std::string url = c.tls ? rig.tls_url() : rig.compat_url();
        const RawReply r = c.tls ? tls_exchange("127.0.0.1", url, c.first + second)
                                 : raw_exchange("127.0.0.1", url, c.first + second);
        EXPECT_EQ(r.status, c.status) << r.text;
        EXPECT_EQ(answers_in(r.text), c.status == 200 ? 2u : 1u) << r.text;
        if (c.status != 200) {
            const std::string head = r.text.substr(0, r.text.find("\r\n\r\n"));
            EXPECT_NE(head.find("\r\nConnection: close"), std::string::npos) << head;
            EXPECT_EQ(head.find("Keep-Alive"), std::string::npos) << head;
        }
    }
    EXPECT_EQ(rig.sat().request_count(), 2u) << "the control's two queries only";
}

TEST(HubLimits, RequestsThatTrickleAreCutAtTheirDeadline) {
    HubRig rig;
    rig.start({.tls = false, .compat_clients = {{"127.0.0.1", 1}}, .header_deadline_seconds = 1});
    struct Case {
        std::string what;
        std::string sent_at_once;
        std::string trickled;  // one byte every 100 ms, until the hub gives up
        bool answered;         // with 408; a request line never finished gets no answer
    };
    const std::string line = "POST /hub/v1/consultarsat HTTP/1.1\r\n";
    const std::string headers = line + "Host: hub\r\nContent-Type: application/x-www-form-urlencoded\r\n";
    const std::vector<Case> cases = {
        {"the request line", "", line + std::string(200, 'a'), false},
        {"headers", headers, "X-Lento: " + std::string(200, 'a'), true},
        {"a body", headers + "Content-Length: 200\r\n\r\n", "numero_caixa=1&x=" + std::string(200, 'a'), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = connect_from("127.0.0.1", rig.compat_url());
        ASSERT_GE(fd, 0);
        ::send(fd, c.sent_at_once.data(), c.sent_at_once.size(), MSG_NOSIGNAL);
        std::string answer;
        std::size_t sent = 0;
        for (; sent < c.trickled.size(); ++sent) {
            if (::send(fd, c.trickled.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) break;  // the hub answered, or closed
        }
        char chunk[4096];
        for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
            answer.append(chunk, static_cast<std::size_t>(n));
        ::close(fd);
        EXPECT_LT(sent, c.trickled.size()) << "the hub waited for the whole trickle";
        if (c.answered) {
            EXPECT_EQ(answer.rfind("HTTP/1.1 408", 0), 0u) << answer;
        } else {
            EXPECT_EQ(answer, "");
        }
    }
    EXPECT_EQ(rig.sat().request_count(), 0u);
}

}  // namespace
}  // namespace ziduve::test
