// One hub per device, and a hub that keeps answering its checkouts while
// an address that is not allowed floods it or trickles bytes.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hub_rig.h"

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

TEST(HubLimits, AFloodFromAnAddressNotAllowedLeavesTheCheckoutsServed) {
    constexpr std::size_t IDLE = 2000, SLOW = 64, PER_ADDRESS = 16;
    allow_descriptors(IDLE + SLOW + 256);
    if (::testing::Test::IsSkipped()) return;
    HubRig rig;
    rig.start({.tls = false, .compat_clients = {{"127.0.0.2", 1}}, .connections_per_address = PER_ADDRESS});

    std::vector<int> flood;
    for (std::size_t i = 0; i < IDLE + SLOW; ++i) {
        const int fd = connect_from("127.0.0.3", rig.compat_url());
        ASSERT_GE(fd, 0) << "connection " << i;
        flood.push_back(fd);
    }
    // The slow ones start a request and send a byte now and then.
    const std::string slow_request = "POST /hub/v1/consultarsat HTTP/1.1\r\nHost: hub\r\n";
    for (std::size_t i = IDLE; i < flood.size(); ++i) ::send(flood[i], slow_request.data(), 1, MSG_NOSIGNAL);
    // Beyond the per-address limit the hub closes them at once.
    EXPECT_GE(closed_by_peer(flood, flood.size() - PER_ADDRESS), flood.size() - PER_ADDRESS);
    for (std::size_t i = IDLE; i < flood.size(); ++i) ::send(flood[i], slow_request.data() + 1, 1, MSG_NOSIGNAL);

    // A checkout on another address is answered at once all the while.
    const std::string body = "numero_caixa=1";
    const auto start = std::chrono::steady_clock::now();
    RawReply r = raw_exchange("127.0.0.2", rig.compat_url(),
                              "POST /hub/v1/consultarsat HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(code_of(r.body.value("retorno", "")), "08000") << r.text;
    EXPECT_LT(took, 2s);
    for (int fd : flood) ::close(fd);
}

TEST(HubLimits, AConnectionBeyondTheMaximumIsClosedAtOnceNotQueued) {
    HubRig rig;
    rig.start({.tls = false, .compat_clients = {{"127.0.0.2", 1}}, .connections_max = 3});
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) held.push_back(connect_from("127.0.0.3", rig.compat_url()));
    // The three are admitted in the order they came; the fourth, an allowed checkout's, is closed at once.
    const std::vector<int> beyond{connect_from("127.0.0.2", rig.compat_url())};
    EXPECT_EQ(closed_by_peer(beyond, 1), 1u);
    EXPECT_EQ(closed_by_peer(held, 0), 0u) << "the admitted connections stay open";
    for (int fd : held) ::close(fd);
    ::close(beyond.front());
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
