// The hub's added latency per call: the same commands through ziduve-hub
// (HTTPS with a token, and plain HTTP in compatibility mode, keep-alive
// connections on loopback) and through the library called directly, each
// against an emulator of its own, timed alternately.
//
//   ziduve-hub-latency [ROUNDS [JOURNAL]]   (default 2000 queries and 400
//   sales; the journal in the hub's scratch folder under /tmp unless given)
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "emulator.h"
#include "process.h"
#include "scratch_dir.h"
#include "ziduve.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char *CODE = "codigo-bench-1";
constexpr const char *TOKEN = "token-de-bancada-0123456789abcdef0123456789abcdef";

// The hub's settings hold a token's digest in hex, so the bench derives it from the token that it
// sends.
std::string sha256_hex(const std::string &text) {
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    // Two hex digits and the terminating NUL.
    char two[3];
    for (unsigned i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

fs::path make_dir() {
    // mkdtemp overwrites the X characters in place, so pattern holds the real folder name
    // afterwards.
    std::string pattern = "/tmp/zb-XXXXXX";  // short: the device link must fit the library's 19 characters
    if (!mkdtemp(pattern.data())) std::exit(1);
    return pattern;
}

struct Stats {
    double p10_us, median_us, p90_us;
};

// Takes a copy, so sorting leaves the caller's samples in order. With 2000 samples the picks are
// indexes 200, 1000 and 1800. An empty vector is not allowed; the floor of 10 rounds in main keeps
// that from happening.
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 10], v[v.size() / 2], v[v.size() * 9 / 10]};
}

// The steady clock does not jump when the system time is set.
double time_us(const std::function<void()> &f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Ends the program at the first failure, so no figures are printed from a broken run.
void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "ziduve-hub-latency: %s\n", what);
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char **argv) {
    // atoi gives 0 for text that is not a number, which the floor then raises to 10.
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    // One sale for each five queries: 2000 rounds give 400 sales, while 20 rounds would give 4 and
    // are raised to 10.
    const int sales = std::max(10, rounds / 5);
    // A write to a connection the peer has closed then returns an error instead of killing the
    // bench.
    signal(SIGPIPE, SIG_IGN);
    const std::string sale = ziduve::test::read_file(ZIDUVE_EXAMPLES_DIR "/cfe-venda.xml");

    // The library in this process, against its own emulator.
    const fs::path direct_dir = make_dir();
    ziduve::emu::Emulator direct_sat({.link = (direct_dir / "sat").string(), .device = {.activation_code = CODE}});
    direct_sat.write_ini(direct_dir);
    const fs::path previous = fs::current_path();
    fs::current_path(direct_dir);  // the library reads vezivevi.ini from here when loaded
    // RTLD_NOW makes an unresolved symbol fail here instead of during a timed call; RTLD_LOCAL
    // keeps the library's symbols out of the lookup for others.
    void *library = dlopen(ZIDUVE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    check(library != nullptr, "dlopen");
    // The pointer types are taken from the header's declarations, so a changed signature there
    // carries over to these calls.
    auto consultar = reinterpret_cast<decltype(&ConsultarSAT)>(dlsym(library, "ConsultarSAT"));
    auto vender = reinterpret_cast<decltype(&EnviarDadosVenda)>(dlsym(library, "EnviarDadosVenda"));
    auto sessao = reinterpret_cast<decltype(&GeraNumeroSessao)>(dlsym(library, "GeraNumeroSessao"));
    check(consultar && vender && sessao, "dlsym");
    fs::current_path(previous);

    // The hub, against another emulator.
    const fs::path hub_dir = make_dir();
    ziduve::emu::Emulator hub_sat({.link = (hub_dir / "sat").string(), .device = {.activation_code = CODE}});
    hub_sat.write_ini(hub_dir);
    std::ofstream(hub_dir / "codigo") << CODE << "\n";
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Makes a self-signed certificate for one day. The client connects by IP address and verifies
    // the certificate, so the address has to be in subjectAltName.
    pid_t openssl = ziduve::test::spawn_program(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         "hub.key", "-out", "hub.crt", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
         "subjectAltName=IP:127.0.0.1"},
        hub_dir, null_fd, null_fd);
    // The certificate and key must be on disk before the hub starts and reads its settings.
    waitpid(openssl, nullptr, 0);
    // Port 0 lets the system choose free ports, which are read back from the hub's output.
    // Checkout 1 is known by its token and checkout 2 by its client address.
    nlohmann::json config = {{"escuta", "127.0.0.1:0"},
                             {"tls", {{"certificado", "hub.crt"}, {"chave", "hub.key"}}},
                             {"tokens", {{"1", sha256_hex(TOKEN)}}},
                             {"compat", {{"escuta", "127.0.0.1:0"}, {"clientes", {{"127.0.0.1", 2}}}}},
                             {"codigo_ativacao_arquivo", "codigo"}};
    if (argc > 2) config["diario"] = {{"arquivo", argv[2]}};
    std::ofstream(hub_dir / "hub.json") << config.dump();
    int out[2];
    check(pipe2(out, O_CLOEXEC) == 0, "pipe");
    pid_t hub = ziduve::test::spawn_program({ZIDUVE_HUB_PATH, "--config", "hub.json"}, hub_dir, out[1], null_fd);
    // Only the child may hold the write end; otherwise read would not report end of file if the
    // hub exited early.
    close(out[1]);
    std::string printed;
    std::string tls_url, plain_url;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while ((tls_url.empty() || plain_url.empty()) && Clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        // The 100 ms limit brings control back to the loop condition, so a silent hub cannot hold
        // the bench past its deadline.
        if (poll(&p, 1, 100) <= 0) continue;
        char chunk[256];
        const ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        printed.append(chunk, static_cast<std::size_t>(n));
        // All the text so far is parsed again after each read, because one read may end in the
        // middle of a line.
        std::istringstream lines(printed);
        for (std::string line; std::getline(lines, line);) {
            // The marker is ten characters long, hence the offset of 10 that leaves just the URL.
            const auto at = line.find("escutando ");
            if (at == std::string::npos) continue;
            (line.find("https://") != std::string::npos ? tls_url : plain_url) = line.substr(at + 10);
        }
    }
    check(!tls_url.empty() && !plain_url.empty(), "the hub did not start");
    // The port is whatever follows the last colon; the colon after the scheme comes earlier and
    // does not matter.
    auto port_of = [](const std::string &url) { return std::stoi(url.substr(url.rfind(':') + 1)); };

    httplib::SSLClient tls("127.0.0.1", port_of(tls_url));
    // The self-signed certificate serves as its own authority, so verification stays on and its
    // cost is part of the measurement.
    tls.set_ca_cert_path((hub_dir / "hub.crt").c_str());
    tls.enable_server_certificate_verification(true);
    tls.set_bearer_token_auth(TOKEN);
    tls.set_keep_alive(true);
    // Without this, small writes could wait for an acknowledgement and the figures would show that
    // delay instead of the hub's.
    tls.set_tcp_nodelay(true);
    httplib::ClientImpl plain("127.0.0.1", port_of(plain_url));
    plain.set_keep_alive(true);
    plain.set_tcp_nodelay(true);

    // Serves both clients through their common base class. Any answer other than 200 stops the
    // run, so failed calls cannot pass for fast ones.
    auto through = [&](httplib::ClientImpl &client, const char *method, httplib::Params fields) {
        httplib::Result r = client.Post(std::string("/hub/v1/") + method, fields);
        check(r && r->status == 200, "a hub call failed");
    };
    const httplib::Params query_tls{{"numero_caixa", "1"}}, query_plain{{"numero_caixa", "2"}};
    const httplib::Params sale_tls{{"numero_caixa", "1"}, {"dados_venda", sale}};

    // Warm up both paths (handshake, first port opening).
    for (int i = 0; i < 20; ++i) {
        consultar(sessao());
        through(tls, "consultarsat", query_tls);
        through(plain, "consultarsat", query_plain);
    }

    std::vector<double> direct_q, tls_q, plain_q, direct_s, tls_s;
    for (int i = 0; i < rounds; ++i) {
        // The paths take turns within each round, so a change in the machine's load falls on all
        // of them alike. Drawing the session number is part of the direct time.
        direct_q.push_back(time_us([&] { consultar(sessao()); }));
        tls_q.push_back(time_us([&] { through(tls, "consultarsat", query_tls); }));
        plain_q.push_back(time_us([&] { through(plain, "consultarsat", query_plain); }));
    }
    for (int i = 0; i < sales; ++i) {
        direct_s.push_back(time_us([&] { vender(sessao(), CODE, sale.c_str()); }));
        tls_s.push_back(time_us([&] { through(tls, "enviardadosvenda", sale_tls); }));
    }

    kill(hub, SIGTERM);
    waitpid(hub, nullptr, 0);
    // Must follow the last call through the pointers, which are invalid once the library is
    // unloaded.
    dlclose(library);

    const Stats dq = stats(direct_q), tq = stats(tls_q), pq = stats(plain_q), ds = stats(direct_s), ts = stats(tls_s);
    // The tenth percentile is shown beside the median: on a shared machine
    // it moves less with the load of others.
    std::printf("%-44s %10s %10s %10s %10s %10s\n", "what (µs)", "p10", "median", "p90", "+p10", "+median");
    // The added columns are differences between two percentiles, not percentiles of paired
    // differences. A row without a base leaves them out.
    auto line = [](const char *what, const Stats &s, const Stats *base) {
        if (base)
            std::printf("%-44s %10.1f %10.1f %10.1f %10.1f %10.1f\n", what, s.p10_us, s.median_us, s.p90_us,
                        s.p10_us - base->p10_us, s.median_us - base->median_us);
        else std::printf("%-44s %10.1f %10.1f %10.1f\n", what, s.p10_us, s.median_us, s.p90_us);
    };
    line("ConsultarSAT, library directly", dq, nullptr);
    line("ConsultarSAT through the hub, HTTPS + token", tq, &dq);
    line("ConsultarSAT through the hub, plain (compat)", pq, &dq);
    line("EnviarDadosVenda 5 KB, library directly", ds, nullptr);
    line("EnviarDadosVenda 5 KB through the hub, HTTPS", ts, &ds);
    // Medians of 900 µs direct and 1500 µs through the hub print as 0.600 ms; sales of 20000 and
    // 21000 µs print as 5.0 %.
    std::printf(
        "\n%d queries and %d sales each; added latency: %.3f ms per query (target < 1 ms), "
        "%.1f %% of the emulated sale's own time\n",
        rounds, sales, (tq.median_us - dq.median_us) / 1000.0, 100.0 * (ts.median_us - ds.median_us) / ds.median_us);

    // A failed clean-up must not turn a finished run into an error.
    std::error_code ignored;
    fs::remove_all(direct_dir, ignored);
    fs::remove_all(hub_dir, ignored);
    return 0;
}
