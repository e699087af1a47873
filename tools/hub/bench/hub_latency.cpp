// The hub's added latency per call: the same commands through ziduve-hub
// (HTTPS with a token, and plain HTTP in compatibility mode, keep-alive
// connections on loopback) and through the library called directly, each
// against an emulator of its own, timed alternately.
//
//   ziduve-hub-latency [ROUNDS [JOURNAL]]   (default 2000 queries and 400
//   sales; the journal in a fresh folder under the working one unless given)
#include <signal.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "hub_fixture.h"
#include "scratch_dir.h"

using Clock = std::chrono::steady_clock;
using namespace ziduve::bench;

namespace {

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

void check(bool ok, const char *what) {
    if (!ok) fail(what);
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    const int sales = std::max(10, rounds / 5);
    signal(SIGPIPE, SIG_IGN);
    const std::string sale = ziduve::test::read_file(ZIDUVE_EXAMPLES_DIR "/cfe-venda.xml");

    // The library in this process and the hub (checkout 1 by token, and at
    // 127.0.0.1 in compatibility mode), each against its own emulator.
    DirectLibrary library;
    BenchHub hub({.checkouts = 1, .journal = argc > 2 ? argv[2] : ""});

    httplib::SSLClient tls("127.0.0.1", hub.tls_port());
    tls.set_ca_cert_path(hub.certificate().c_str());
    tls.enable_server_certificate_verification(true);
    tls.set_bearer_token_auth(BenchHub::token(1));
    tls.set_keep_alive(true);
    tls.set_tcp_nodelay(true);
    httplib::ClientImpl plain("127.0.0.1", hub.plain_port());
    plain.set_keep_alive(true);
    plain.set_tcp_nodelay(true);

    auto through = [&](httplib::ClientImpl &client, const char *method, httplib::Params fields) {
        httplib::Result r = client.Post(std::string("/hub/v1/") + method, fields);
        check(r && r->status == 200, "a hub call failed");
    };
    const httplib::Params query{{"numero_caixa", "1"}};
    const httplib::Params sale_fields{{"numero_caixa", "1"}, {"dados_venda", sale}};

    // Warm up both paths (handshake, first port opening).
    for (int i = 0; i < 20; ++i) {
        library.consultar_sat();
        through(tls, "consultarsat", query);
        through(plain, "consultarsat", query);
    }

    std::vector<double> direct_q, tls_q, plain_q, direct_s, tls_s;
    for (int i = 0; i < rounds; ++i) {
        direct_q.push_back(time_us([&] { library.consultar_sat(); }));
        tls_q.push_back(time_us([&] { through(tls, "consultarsat", query); }));
        plain_q.push_back(time_us([&] { through(plain, "consultarsat", query); }));
    }
    for (int i = 0; i < sales; ++i) {
        direct_s.push_back(time_us([&] { library.enviar_dados_venda(sale); }));
        tls_s.push_back(time_us([&] { through(tls, "enviardadosvenda", sale_fields); }));
    }
    hub.stop();

    const Stats dq = stats(direct_q), tq = stats(tls_q), pq = stats(plain_q), ds = stats(direct_s), ts = stats(tls_s);
    // The tenth percentile is shown beside the median: on a shared machine
    // it moves less with the load of others.
    std::printf("%-44s %10s %10s %10s %10s %10s\n", "what (µs)", "p10", "median", "p90", "+p10", "+median");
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
    std::printf(
        "\n%d queries and %d sales each; added latency: %.3f ms per query (target < 1 ms), "
        "%.1f %% of the emulated sale's own time\n",
        rounds, sales, (tq.median_us - dq.median_us) / 1000.0, 100.0 * (ts.median_us - ds.median_us) / ds.median_us);
    return 0;
}
