// The hub under load: N checkout processes (1, 8, 16; checkout N speaks from
// 127.0.0.N) call it at once over keep-alive connections, plain HTTP and
// HTTPS with a token, against the library called directly in this process;
// ConsultarSAT, 1 KB and 50 KB sales, ConsultarStatusOperacional; every
// reply checked. Reports calls per second, p50 and p99, the serial time per
// call beyond the device's own, the disk syncs per call, and the hub's
// resident memory over 10,000 calls. A reply of the device with another
// code than the call's success is counted (column "other replies"); a hub
// that does not answer, or not with 200, ends the run.
//
//   ziduve-hub-load [--rapido] [--filtro=TEXT] [--diario FILE]
//   (the journal by default in a fresh folder under the working one, on its
//   disk; --filtro: only the arms whose "call, transport, checkouts" holds
//   TEXT, e.g. "50 KiB, HTTPS, 16", and no memory run)
//
// The hub has no measure of its device thread: the serial time per call is
// derived. With 8 or more checkouts the device thread is never idle, so the
// time between two answers (wall time / calls) is one call's serial
// section; less the direct call's mean time (the library and the device,
// the same emulator), it is what the hub adds to the serial path. Syncs are
// the hub's fsync and fdatasync calls as perf's system-call tracepoints
// count them (which cost the hub nothing measurable; strace's stops did).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include "hub_fixture.h"
#include "process.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;
using namespace ziduve::bench;

namespace {

double now_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);  // the same clock in every process
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// One workload: the hub method, its form fields past numero_caixa, the
// library call, the code every reply must carry.
struct Work {
    std::string name;
    std::string method;
    std::string fields;  // form-encoded, after numero_caixa
    std::function<std::string(DirectLibrary &)> direct;
    std::string code;
    int calls;  // per phase, shared among the checkouts
};

std::string form_encode(const std::string &text) {
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The example sale without comment and indentation; with only its second
// item (about 1 KB), or with its items repeated to about `bytes`.
std::string sale_of_about(std::size_t bytes) {
    std::string xml = ziduve::test::read_file(ZIDUVE_EXAMPLES_DIR "/cfe-venda.xml");
    xml = std::regex_replace(xml, std::regex("<!--[^]*?-->"), "");
    xml = std::regex_replace(xml, std::regex(">\\s+<"), "><");
    xml = xml.substr(xml.find("<CFe>"));
    const std::size_t first = xml.find("<det "), last = xml.rfind("</det>") + 6;
    std::vector<std::string> items;
    for (std::size_t at = first; at < last;) {
        const std::size_t end = xml.find("</det>", at) + 6;
        items.push_back(xml.substr(at, end - at));
        at = end;
    }
    const std::string head = xml.substr(0, first), tail = xml.substr(last);
    std::string body;
    int n = 0;
    auto add = [&](const std::string &item) {
        ++n;
        body += std::regex_replace(item, std::regex("nItem=\"\\d+\""), "nItem=\"" + std::to_string(n) + "\"");
    };
    if (bytes <= 1500) {
        add(items.at(1));
        // Drop what a small sale has not: the customer and the extra text.
        std::string small = head + body + tail;
        small = std::regex_replace(small, std::regex("<dest>.*?</dest>"), "<dest/>");
        small = std::regex_replace(small, std::regex("<infAdic>.*?</infAdic>"), "");
        return small;
    }
    while (head.size() + body.size() + tail.size() < bytes) add(items[static_cast<std::size_t>(n) % items.size()]);
    // Enough paid for any number of items.
    return std::regex_replace(head + body + tail, std::regex("<vMP>50.00</vMP>"), "<vMP>99999.00</vMP>");
}

// ---- a checkout process -----------------------------------------------------------

struct Channel {
    int fd = -1;
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    bool open(const std::string &from, int port, bool tls) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in source{}, target{};
        source.sin_family = target.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &source.sin_addr);
        inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
        target.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr *>(&target), sizeof target) != 0)
            return false;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (!tls) return true;
        if (ctx == nullptr) ctx = SSL_CTX_new(TLS_client_method());
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        return SSL_connect(ssl) == 1;
    }
    void close() {
        if (ssl) SSL_free(ssl);
        ssl = nullptr;
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    bool send_all(const std::string &bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const long n = ssl ? SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                               : ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    long receive(char *into, std::size_t size) {
        return ssl ? SSL_read(ssl, into, static_cast<int>(size)) : ::recv(fd, into, size, 0);
    }
};

// One answer: status, body, and whether the hub closes after it.
struct Answer {
    int status = 0;
    std::string body;
    bool closes = false;
};

bool read_answer(Channel &channel, std::string &pending, Answer &answer) {
    char chunk[65536];
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        const long n = channel.receive(chunk, sizeof chunk);
        if (n <= 0) return false;
        pending.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string head = pending.substr(0, end);
    answer.status = std::atoi(head.c_str() + 9);
    const std::size_t at = head.find("Content-Length: ");
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    answer.closes = head.find("Connection: close") != std::string::npos;
    while (pending.size() < end + 4 + length) {
        const long n = channel.receive(chunk, sizeof chunk);
        if (n <= 0) return false;
        pending.append(chunk, static_cast<std::size_t>(n));
    }
    answer.body = pending.substr(end + 4, length);
    pending.erase(0, end + 4 + length);
    return true;
}

// Reads "R" from the parent's side as ready, waits for its go, makes the
// calls, and writes its finish time and every latency (µs, doubles).
int checkout_main(int checkout, int port, bool tls, const std::string &method, const std::string &body_file,
                  const std::string &code, int calls) {
    const std::string from = "127.0.0." + std::to_string(checkout);
    const std::string fields = "numero_caixa=" + std::to_string(checkout) + ziduve::test::read_file(body_file);
    std::string request = "POST /hub/v1/" + method + " HTTP/1.1\r\nHost: hub\r\n";
    if (tls) request += "Authorization: Bearer " + BenchHub::token(checkout) + "\r\n";
    request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(fields.size()) +
               "\r\n\r\n" + fields;
    Channel channel;
    std::string pending;
    // false for a failure of the hub (no answer, not 200); a reply of the
    // device with another code is counted, and the first one shown.
    double unexpected = 0;
    auto call = [&]() -> bool {
        // A connection the hub let go while it was idle (its keep-alive
        // time, while the other checkouts warmed up) is made anew.
        if (channel.fd >= 0) {
            pollfd p{channel.fd, POLLRDHUP, 0};
            if (poll(&p, 1, 0) > 0) {
                channel.close();
                pending.clear();
            }
        }
        if (channel.fd < 0 && !channel.open(from, port, tls)) {
            std::fprintf(stderr, "checkout %d: no connection to the hub\n", checkout);
            return false;
        }
        Answer answer;
        const bool sent = channel.send_all(request);
        if (!sent || !read_answer(channel, pending, answer)) {
            std::fprintf(stderr, "checkout %d: the connection ended before the answer (%s: %s, %zu bytes read)\n",
                         checkout, sent ? "reading" : "sending", std::strerror(errno), pending.size());
            return false;
        }
        if (answer.closes) {
            channel.close();
            pending.clear();
        }
        if (answer.status != 200) {
            std::fprintf(stderr, "checkout %d: %d %s\n", checkout, answer.status, answer.body.c_str());
            return false;
        }
        const nlohmann::json reply = nlohmann::json::parse(answer.body, nullptr, false);
        const std::string retorno = reply.is_object() ? reply.value("retorno", "") : "";
        const std::size_t bar = retorno.find('|');
        if (bar == std::string::npos || retorno.compare(bar + 1, code.size(), code) != 0) {
            if (unexpected++ == 0)
                std::fprintf(stderr, "checkout %d: reply %s\n", checkout, retorno.substr(0, 120).c_str());
        }
        return true;
    };
    for (int i = 0; i < 3; ++i)  // the handshake and the first calls out of the figures (WARM_UP_CALLS)
        if (!call()) {
            std::fprintf(stderr, "checkout %d: failed while warming up\n", checkout);
            return 1;
        }
    char go;
    if (write(1, "R", 1) != 1 || read(0, &go, 1) != 1) {
        std::fprintf(stderr, "checkout %d: the benchmark went away\n", checkout);
        return 1;
    }
    std::vector<double> took;
    took.reserve(static_cast<std::size_t>(calls));
    for (int i = 0; i < calls; ++i) {
        const double start = now_us();
        if (!call()) return 1;
        took.push_back(now_us() - start);
    }
    const double finished = now_us();
    channel.close();
    std::string out(reinterpret_cast<const char *>(&finished), sizeof finished);
    out.append(reinterpret_cast<const char *>(&unexpected), sizeof unexpected);
    out.append(reinterpret_cast<const char *>(took.data()), took.size() * sizeof(double));
    for (std::size_t at = 0; at < out.size();) {
        const ssize_t n = write(1, out.data() + at, out.size() - at);
        if (n <= 0) return 1;
        at += static_cast<std::size_t>(n);
    }
    return 0;
}

// ---- the coordinator --------------------------------------------------------------

struct Figures {
    double calls_per_second = 0, p50_us = 0, p99_us = 0, mean_us = 0;
    long syncs = -1;
    int calls = 0;
    long unexpected = 0;   // replies of the device with another code than the call's success
    int synced_calls = 0;  // the calls while the syncs were counted
};

Figures figures_of(std::vector<double> took, double wall_us) {
    Figures f;
    std::sort(took.begin(), took.end());
    f.calls = static_cast<int>(took.size());
    f.calls_per_second = static_cast<double>(took.size()) / (wall_us / 1e6);
    f.p50_us = took[took.size() / 2];
    f.p99_us = took[std::min(took.size() - 1, took.size() * 99 / 100)];
    f.mean_us = std::accumulate(took.begin(), took.end(), 0.0) / static_cast<double>(took.size());
    return f;
}

// N checkout processes, `calls` among them, at once.
Figures run_phase(BenchHub &hub, const Work &work, int checkouts, bool tls, int calls, const fs::path &dir) {
    const std::string body_file = (dir / (work.method + ".form")).string();
    ziduve::test::write_file(body_file, work.fields);
    struct Child {
        pid_t pid;
        int to, from;
    };
    // perf attaches before the checkouts start: attaching takes long enough
    // on a loaded machine for the warmed-up connections to outlast the hub's
    // keep-alive time. The warm-up calls are counted with the phase's.
    hub.start_sync_count();
    constexpr int WARM_UP_CALLS = 3;
    std::vector<Child> children;
    for (int n = 1; n <= checkouts; ++n) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) fail("pipe");
        const int share = calls / checkouts + (n <= calls % checkouts ? 1 : 0);
        const pid_t pid = ziduve::test::spawn_program(
            {fs::read_symlink("/proc/self/exe").string(), "--caixa", std::to_string(n),
             std::to_string(tls ? hub.tls_port() : hub.plain_port()), tls ? "tls" : "plain", work.method, body_file,
             work.code, std::to_string(share)},
            dir, [&](posix_spawn_file_actions_t &a) {
                posix_spawn_file_actions_adddup2(&a, in[0], 0);
                posix_spawn_file_actions_adddup2(&a, out[1], 1);
            });
        close(in[0]);
        close(out[1]);
        children.push_back({pid, in[1], out[0]});
    }
    for (const Child &c : children) {
        char ready = 0;
        if (read(c.from, &ready, 1) != 1 || ready != 'R') fail("a checkout did not start (" + work.name + ")");
    }
    const double start = now_us();
    for (const Child &c : children)
        if (write(c.to, "G", 1) != 1) fail("go");
    std::vector<double> took;
    double finished = start;
    long unexpected = 0;
    for (const Child &c : children) {
        std::string bytes;
        char chunk[65536];
        for (ssize_t n; (n = read(c.from, chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<std::size_t>(n));
        close(c.from);
        close(c.to);
        const int status = ziduve::test::wait_exit(c.pid);
        if (status != 0 || bytes.size() < 2 * sizeof(double))
            fail("checkout " + std::to_string(&c - children.data() + 1) + " failed (" + work.name + ", exit status " +
                 std::to_string(status) + "): the hub gave no answer or not 200");
        double end, wrong;
        std::memcpy(&end, bytes.data(), sizeof end);
        std::memcpy(&wrong, bytes.data() + sizeof end, sizeof wrong);
        finished = std::max(finished, end);
        unexpected += static_cast<long>(wrong);
        const std::size_t count = (bytes.size() - 2 * sizeof(double)) / sizeof(double);
        const std::size_t at = took.size();
        took.resize(at + count);
        std::memcpy(took.data() + at, bytes.data() + 2 * sizeof(double), count * sizeof(double));
    }
    Figures f = figures_of(std::move(took), finished - start);
    f.unexpected = unexpected;
    f.syncs = hub.stop_sync_count();
    f.synced_calls = f.calls + WARM_UP_CALLS * checkouts;
    return f;
}

// Whether the reply carries the call's success code; the first one that
// does not is shown.
bool as_expected(const std::string &reply, const Work &work) {
    const std::size_t bar = reply.find('|');
    if (bar != std::string::npos && reply.compare(bar + 1, work.code.size(), work.code) == 0) return true;
    static bool shown = false;
    if (!shown) std::fprintf(stderr, "the library's %s answered %s\n", work.name.c_str(), reply.substr(0, 120).c_str());
    shown = true;
    return false;
}

Figures run_direct(DirectLibrary &library, const Work &work) {
    for (int i = 0; i < 3; ++i) work.direct(library);
    std::vector<double> took;
    long unexpected = 0;
    const double start = now_us();
    for (int i = 0; i < work.calls; ++i) {
        const double t = now_us();
        const std::string reply = work.direct(library);
        took.push_back(now_us() - t);
        unexpected += as_expected(reply, work) ? 0 : 1;
    }
    Figures f = figures_of(std::move(took), now_us() - start);
    f.unexpected = unexpected;
    return f;
}

std::string ms(double us) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f ms", us / 1000.0);
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc == 9 && std::string(argv[1]) == "--caixa")
        return checkout_main(std::atoi(argv[2]), std::atoi(argv[3]), std::string(argv[4]) == "tls", argv[5], argv[6],
                             argv[7], std::atoi(argv[8]));
    bool quick = false, memory = true;
    std::string journal, only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rapido") quick = true;
        else if (a == "--diario" && i + 1 < argc) journal = argv[++i];
        else if (a.rfind("--filtro=", 0) == 0) only = a.substr(9), memory = false;
        else {
            std::fprintf(stderr, "uso: ziduve-hub-load [--rapido] [--filtro=TEXTO] [--diario ARQUIVO]\n");
            return 2;
        }
    }
    const int scale = quick ? 5 : 1;
    const std::string small_sale = sale_of_about(1000), large_sale = sale_of_about(50 * 1024);
    std::vector<Work> works = {
        {"ConsultarSAT", "consultarsat", "", [](DirectLibrary &l) { return l.consultar_sat(); }, "08000", 2000 / scale},
        {"EnviarDadosVenda " + std::to_string(small_sale.size()) + " B", "enviardadosvenda",
         "&dados_venda=" + form_encode(small_sale), [&](DirectLibrary &l) { return l.enviar_dados_venda(small_sale); },
         "06000", 800 / scale},
        {"EnviarDadosVenda " + std::to_string(large_sale.size() / 1024) + " KiB", "enviardadosvenda",
         "&dados_venda=" + form_encode(large_sale), [&](DirectLibrary &l) { return l.enviar_dados_venda(large_sale); },
         "06000", 400 / scale},
        {"ConsultarStatusOperacional", "consultarstatusoperacional", "",
         [](DirectLibrary &l) { return l.consultar_status_operacional(); }, "10000", 1000 / scale},
    };
    const fs::path dir = make_scratch_dir();
    DirectLibrary library;
    BenchHub hub({.checkouts = 16, .journal = journal});

    std::printf(
        "| call | arm | checkouts | calls/s | p50 | p99 | serial per call beyond the device | syncs per call | "
        "other replies |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const Work &work : works) {
        const Figures direct = run_direct(library, work);
        std::printf("| %s | library directly | 1 | %.0f | %s | %s | | | %ld |\n", work.name.c_str(),
                    direct.calls_per_second, ms(direct.p50_us).c_str(), ms(direct.p99_us).c_str(), direct.unexpected);
        std::fflush(stdout);
        for (const bool tls : {false, true})
            for (const int checkouts : {1, 8, 16}) {
                const std::string arm = work.name + (tls ? ", HTTPS" : ", plain") + ", " + std::to_string(checkouts);
                if (arm.find(only) == std::string::npos) continue;
                const Figures f = run_phase(hub, work, checkouts, tls, work.calls, dir);
                std::string serial = checkouts == 1 ? "(+" + ms(f.p50_us - direct.p50_us) + " p50 over direct)"
                                                    : ms(1e6 / f.calls_per_second - direct.mean_us);
                char syncs[32] = "-";
                if (f.syncs >= 0)
                    std::snprintf(syncs, sizeof syncs, "%.2f", static_cast<double>(f.syncs) / f.synced_calls);
                std::printf("| %s | hub, %s | %d | %.0f | %s | %s | %s | %s | %ld |\n", work.name.c_str(),
                            tls ? "HTTPS + token" : "plain", checkouts, f.calls_per_second, ms(f.p50_us).c_str(),
                            ms(f.p99_us).c_str(), serial.c_str(), syncs, f.unexpected);
                std::fflush(stdout);
            }
    }

    if (!memory) return 0;
    // Resident memory: 10,000 calls (16 checkouts over TLS, 1 KB sales and
    // queries in turn) after a first round that brings every cache in.
    const Work &sale = works[1], &query = works[0];
    run_phase(hub, sale, 16, true, 400, dir);
    run_phase(hub, query, 16, true, 400, dir);
    const long before = hub.resident_kib();
    for (int round = 0; round < 10; ++round) {
        run_phase(hub, sale, 16, true, 500, dir);
        run_phase(hub, query, 16, true, 500, dir);
    }
    const long after = hub.resident_kib();
    std::printf(
        "\nhub resident memory: %ld KiB after a first round of 800 calls, %ld KiB after 10,000 more (%+ld KiB)\n",
        before, after, after - before);
    hub.stop();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
