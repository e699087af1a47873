// The library against the bare work it cannot avoid, each pair measured
// in one run on one pseudo-terminal and one emulator: every iteration
// times the library's call and its baseline back to back (in alternating
// order, so that drift of the machine falls on both), and the figures are
// the medians of those samples.
//
//   ziduve_bench [--quick] [google benchmark flags]
//
// After the runs a table of the ratios against their targets is printed.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulator.h"
#include "memory.h"
#include "support.h"

namespace ziduve::bench {

namespace {

constexpr int32_t SESSION = 123456;
constexpr const char *ACTIVATION_CODE = "bench-codigo-1";
constexpr std::size_t LOG_BODY_SIZE = 2097138;  // the largest reply body the library takes
constexpr std::size_t SMALL_SALE = 5 * 1024;
constexpr std::size_t LARGE_SALE = 1048575;  // the largest document the library takes whole

// ---- The summary table ------------------------------------------------------

struct Row {
    std::string what;
    std::string library;
    std::string baseline;
    std::string ratio;
    std::string target;
    bool met = false;
    bool informative = false;
};
std::vector<Row> rows;

std::string format(const char *fmt, double value) {
    char text[64];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

std::string duration(double seconds) {
    if (seconds < 1e-3) return format("%.1f µs", seconds * 1e6);
    return format("%.2f ms", seconds * 1e3);
}

// A target of 0: the row explains a figure and has no target of its own.
void add_ratio_row(const std::string &what, double library, double baseline, double target) {
    const double ratio = library / baseline;
    rows.push_back({what, duration(library), duration(baseline), format("%.2f", ratio),
                    target > 0 ? format("≤ %.1f", target) : "—", target <= 0 || ratio <= target, target <= 0});
}

void add_memory_row(const std::string &what, long library, long baseline, long allowed_kib,
                    const std::string &target) {
    const long growth = library - baseline;
    char text[3][32];
    std::snprintf(text[0], sizeof text[0], "%ld KiB", library);
    std::snprintf(text[1], sizeof text[1], "%ld KiB", baseline);
    std::snprintf(text[2], sizeof text[2], "%+ld KiB", growth);
    rows.push_back({what, text[0], text[1], text[2], target, growth <= allowed_kib});
}

void print_rows() {
    if (rows.empty()) return;
    std::printf("\n| what | library median | baseline median | ratio | target | met? |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const Row &r : rows)
        std::printf("| %s | %s | %s | %s | %s | %s |\n", r.what.c_str(), r.library.c_str(), r.baseline.c_str(),
                    r.ratio.c_str(), r.target.c_str(), r.informative ? "—" : r.met ? "met" : "**missed**");
    std::fflush(stdout);
}

// ---- The setting: one emulator, the library loaded as a host loads it ------

class Setting {
public:
    Setting() {
        // The library's PORT holds 19 characters: the pty's own path fits,
        // a link in the scratch directory might not.
        ini_.port = device_.port_path();
        ini_.keep_open = true;
        ini_.log_enable = false;
        emu::write_ini(dir_.path(), ini_);
        // Opened before the library takes the port for itself; both ends
        // then share the line, used one at a time.
        raw_ = std::make_unique<RawPort>(device_.port_path());
        library_ = std::make_unique<Library>();
    }

    emu::Emulator &device() { return device_; }
    Library &library() { return *library_; }

    // The bare exchange: the request frame out, the reply frame in.
    std::size_t bare_exchange(const std::string &frame) {
        raw_->write_all(frame);
        return raw_->read_reply(area_);
    }

private:
    ScratchDir dir_;
    emu::Emulator device_;
    emu::IniSettings ini_;
    std::unique_ptr<RawPort> raw_;
    std::unique_ptr<Library> library_;
    std::vector<uint8_t> area_;
};

Setting &setting() {
    static Setting s;
    return s;
}

[[noreturn]] void wrong(const char *what, const char *reply) {
    std::fprintf(stderr, "benchmark: %s: unexpected reply: %.120s\n", what, reply ? reply : "(null)");
    std::abort();
}

std::string session_prefix(const char *code) {
    char text[32];
    std::snprintf(text, sizeof text, "%06d|%s|", SESSION, code);
    return text;
}

double seconds_of(const std::function<void()> &work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Page faults taken by the calling thread so far (fresh heap pages show here).
long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

struct Medians {
    double library = 0;
    double baseline = 0;
    double extra = 0;
};

// Times the library's call and its baselines in turn, each iteration in
// another order, and records the medians. The iteration time that the
// framework reports is the library's.
Medians compare(benchmark::State &state, const std::string &what, double target, const std::function<void()> &library,
                const std::function<void()> &baseline, const std::function<void()> &extra = {},
                const char *extra_name = nullptr) {
    std::vector<std::function<void()>> work{library, baseline};
    if (extra) work.push_back(extra);
    std::vector<std::vector<double>> samples(work.size());
    for (int warm = 0; warm < 3; ++warm)
        for (auto &w : work) w();
    std::size_t turn = 0;
    long library_faults = 0;
    for (auto _ : state) {
        double library_seconds = 0;
        for (std::size_t k = 0; k < work.size(); ++k) {
            const std::size_t which = (turn + k) % work.size();
            const long faults = which == 0 ? minor_faults() : 0;
            const double s = seconds_of(work[which]);
            samples[which].push_back(s);
            if (which == 0) {
                library_seconds = s;
                library_faults += minor_faults() - faults;
            }
        }
        ++turn;
        state.SetIterationTime(library_seconds);
        setting().device().clear_requests();
    }
    Medians m{median(samples[0]), median(samples[1]), extra ? median(samples[2]) : 0};
    state.counters["library_us"] = m.library * 1e6;
    state.counters["baseline_us"] = m.baseline * 1e6;
    state.counters["ratio"] = m.library / m.baseline;
    state.counters["library_page_faults"] =
        benchmark::Counter(static_cast<double>(library_faults), benchmark::Counter::kAvgIterations);
    if (extra) state.counters[extra_name] = m.extra * 1e6;
    add_ratio_row(what, m.library, m.baseline, target);
    return m;
}

// ---- ConsultarSAT against the bare frame round trip -----------------------

void consultar_sat(benchmark::State &state) {
    Setting &s = setting();
    const std::string body = session_prefix("08000") + "SAT em Operação||";
    s.device().set_default(emu::Behaviour::verbatim(body));
    char request[32];
    std::snprintf(request, sizeof request, "%06d|ConsultarSAT", SESSION);
    const std::string frame = request_frame(0, request);  // 28 bytes

    const auto library = [&] {
        const char *reply = s.library().ConsultarSAT(SESSION);
        if (std::strcmp(reply, body.c_str()) != 0) wrong("ConsultarSAT", reply);
    };
    const auto bare = [&] {
        if (s.bare_exchange(frame) != body.size()) wrong("bare ConsultarSAT", "(length)");
    };
    compare(state, "`ConsultarSAT` vs bare frame round trip (28-byte request)", 1.5, library, bare);
    s.device().clear_script();
}

// ---- EnviarDadosVenda against the zlib work alone -------------------------

void sale(benchmark::State &state, std::size_t size) {
    Setting &s = setting();
    const std::string document = sale_document(size);
    const std::string reply = sale_reply(SESSION, document);
    const std::string_view packed = compressed_part(reply);
    s.device().set_default(emu::Behaviour::verbatim(reply));
    const std::string expected_head = session_prefix("06000") + "0000|";
    const std::string frame = request_frame(0, sale_request(SESSION, ACTIVATION_CODE, document));

    // The same zlib calls as the library's, into areas of the same size,
    // allocated once.
    std::vector<Bytef> compressed(2097152);
    std::vector<Bytef> unpacked(2097152);
    const auto zlib_alone = [&] {
        uLongf room = compressed.size();
        if (compress2(compressed.data(), &room, reinterpret_cast<const Bytef *>(document.data()), document.size(),
                      2) != Z_OK)
            wrong("compress2", "");
        uLongf out = unpacked.size() - 1;
        if (uncompress(unpacked.data(), &out, reinterpret_cast<const Bytef *>(packed.data()), packed.size()) != Z_OK)
            wrong("uncompress", "");
        benchmark::DoNotOptimize(compressed.data());
        benchmark::DoNotOptimize(unpacked.data());
    };
    const auto library = [&] {
        const char *r = s.library().EnviarDadosVenda(SESSION, ACTIVATION_CODE, document.c_str());
        if (std::strncmp(r, expected_head.c_str(), expected_head.size()) != 0) wrong("EnviarDadosVenda", r);
    };
    // Not a target: the line and the device's share of the library's time.
    const auto bare = [&] { s.bare_exchange(frame); };

    const bool large = size > SMALL_SALE;
    const std::string name = std::string("`EnviarDadosVenda` ") + (large ? "1 MiB" : "5 KB");
    const Medians m = compare(state, name + " vs `compress2` (level 2) + `uncompress` alone", large ? 1.1 : 1.5,
                              library, zlib_alone, bare, "bare_exchange_us");
    // What is left to the library once the line and the device are counted
    // in: the same request frame written and its reply read by hand.
    add_ratio_row(name + " vs zlib alone + bare exchange of the same frames", m.library, m.baseline + m.extra, 0);
    state.counters["request_bytes"] = static_cast<double>(frame.size());
    state.counters["reply_bytes"] = static_cast<double>(reply.size());

    // The library's own result, checked once: the decoded document.
    const char *decoded = s.library().Base64ToAscii();
    if (std::strncmp(decoded, document.data(), 200) != 0) wrong("Base64ToAscii after the sale", decoded);
    s.device().clear_script();
}

// ---- ExtrairLogs against a bare read of the same bytes --------------------

void extrair_logs(benchmark::State &state) {
    Setting &s = setting();
    const std::string body = log_reply(SESSION, LOG_BODY_SIZE);
    s.device().set_default(emu::Behaviour::verbatim(body));
    char request[64];
    std::snprintf(request, sizeof request, "%06d|ExtrairLogs|%s", SESSION, ACTIVATION_CODE);
    const std::string frame = request_frame(0, request);
    const std::size_t log_size = (body.size() - session_prefix("15000").size() - std::strlen("Transferência completa|||")) / 4 * 3;

    const auto library = [&] {
        const char *reply = s.library().ExtrairLogs(SESSION, ACTIVATION_CODE);
        if (std::strlen(reply) != body.size()) wrong("ExtrairLogs", reply);
    };
    const auto bare = [&] {
        if (s.bare_exchange(frame) != body.size()) wrong("bare ExtrairLogs", "(length)");
    };
    compare(state, "`ExtrairLogs` 2 MiB reply vs bare read of the same frame", 1.2, library, bare);
    if (std::strlen(s.library().Base64ToAscii()) != log_size) wrong("Base64ToAscii after ExtrairLogs", "");
    s.device().clear_script();
}

// ---- Resident memory ------------------------------------------------------

void resident_memory(benchmark::State &state, const std::string &mode) {
    MemoryFigures f;
    for (auto _ : state) f = measure_memory(mode);
    state.counters["rss_before_kib"] = static_cast<double>(f.before);
    state.counters["rss_first_kib"] = static_cast<double>(f.first);
    state.counters["rss_second_kib"] = static_cast<double>(f.second);
    state.counters["rss_last_kib"] = static_cast<double>(f.last);
    if (mode == "small") {
        add_memory_row("resident memory, 1,000 small commands: after the 1,000th vs after the 2nd", f.last,
                       f.second, 0, "no growth");
        add_memory_row("resident memory, 1,000 small commands: after the 1,000th vs before the 1st", f.last,
                       f.before, 1024, "≤ +1 MiB");
        add_memory_row("resident memory, 1,000 small commands: after the 1st vs before it", f.first, f.before, 1024,
                       "≤ +1 MiB");
    } else {
        state.counters["rss_round_kib"] = static_cast<double>(f.cycle);
        add_memory_row("resident memory, 1,000 mixed commands (sales 5 KB/1 MiB, 2 MiB logs): after the 1,000th vs "
                       "after the first round",
                       f.last, f.cycle, 0, "no growth");
    }
}

}  // namespace

}  // namespace ziduve::bench

int main(int argc, char **argv) {
    using namespace ziduve::bench;
    // Own flags first; the rest goes to the framework.
    int samples_divisor = 1;
    std::vector<char *> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind(MEMORY_HOST_FLAG, 0) == 0) return run_memory_host(arg.substr(std::strlen(MEMORY_HOST_FLAG)));
        if (arg == "--quick") {
            samples_divisor = 5;
            continue;
        }
        rest.push_back(argv[i]);
    }
    int rest_count = static_cast<int>(rest.size());
    rest.push_back(nullptr);
    benchmark::Initialize(&rest_count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 2;

    const auto samples = [samples_divisor](int n) { return std::max(10, n / samples_divisor); };
    benchmark::RegisterBenchmark("ConsultarSAT", consultar_sat)->UseManualTime()->Iterations(samples(3000))->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("EnviarDadosVenda/5KB", [](benchmark::State &s) { sale(s, SMALL_SALE); })
        ->UseManualTime()
        ->Iterations(samples(1000))
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("EnviarDadosVenda/1MiB", [](benchmark::State &s) { sale(s, LARGE_SALE); })
        ->UseManualTime()
        ->Iterations(samples(60))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ExtrairLogs/2MiB", extrair_logs)
        ->UseManualTime()
        ->Iterations(samples(60))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ResidentMemory/small", [](benchmark::State &s) { resident_memory(s, "small"); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ResidentMemory/mixed", [](benchmark::State &s) { resident_memory(s, "mixed"); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_rows();
    return 0;
}
