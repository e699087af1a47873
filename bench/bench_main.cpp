// The library against two baselines measured in the same run, on one
// pseudo-terminal whose far end answers every request at once with a
// prepared reply (the same bytes in every arm):
//   bare   the request frame written and the reply frame read, nothing else;
//   floor  the bare round trip plus the work that no implementation can
//          leave out: the exact configuration re-read (open, read, close,
//          compare), compress2 at level 2 of the sale, the request
//          checksum, the discard of stale input before the request, writes
//          in the serial layer's chunks, the reply checksum, uncompress of
//          the sale's answer, a vector Base64 decode of the document or
//          log, and with the log on the appends of the command's lines.
// Each repetition times the three arms in turn, rotating their order, and
// takes each arm's median; the table gives the median over the repetitions
// and the spread (p10-p90) of the per-repetition ratios.
//
//   ziduve_bench [--quick] [--repetitions=N] [--filter=TEXT] [--json=FILE]
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto.h"  // the emulator's Base64 encoder
#include "floor.h"
#include "memory.h"
#include "responder.h"
#include "settings_table.h"
#include "support.h"

namespace ziduve::bench {

namespace {

// Six digits, so the %06d used in requests and expected replies adds no padding.
constexpr int32_t SESSION = 123456;
constexpr const char *ACTIVATION_CODE = "bench-codigo-1";
constexpr const char *INI_NAME = "vezivevi.ini";
constexpr std::size_t WRITE_CHUNK = 512;    // the serial layer's write size
constexpr std::size_t AREA_SIZE = 2097152;  // as the library's reply and work areas
// A reply frame has 13 bytes before its body and one checksum byte after it. This body therefore
// fills the area exactly: 2097138 + 14 = 2097152.
constexpr std::size_t LARGEST_LOG_BODY = 2097138;
constexpr std::size_t LARGEST_SALE = 1048575;  // the largest document the library takes whole
constexpr std::size_t SMALLEST_SALE = 1024;

// Every arm's answer is checked through this, so a wrong or failed exchange stops the run instead
// of entering the figures. The detail is cut at 120 characters because a reply can be megabytes
// long.
[[noreturn]] void wrong(const std::string &what, const char *detail) {
    std::fprintf(stderr, "benchmark: %s: unexpected result: %.120s\n", what.c_str(), detail ? detail : "(null)");
    std::abort();
}

// ---- Options and statistics --------------------------------------------------

struct Options {
    bool quick = false;
    // The default. main sets 5 for --quick and does not accept fewer than 5 from --repetitions.
    int repetitions = 9;
    std::string filter;
    std::string json;
};
Options options;

// A quick run takes a fifth of the samples but at least 3: 800 becomes 160, 24 becomes 4, and 10
// would become 3.
int samples(int full) { return options.quick ? std::max(3, full / 5) : full; }

// Linear interpolation between the closest ranks.
double percentile(std::vector<double> values, double p) {
    // NAN marks a series without values, and the subtraction of 1 below needs at least one
    // element.
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    // For the values 1, 2, 3, 4 and p = 0.5 the rank is 1.5, so the result lies halfway between
    // the second and third value: 2.5. At p = 1 the rank is the last index, and the upper
    // neighbour is held there.
    const double rank = p * static_cast<double>(values.size() - 1);
    const auto below = static_cast<std::size_t>(std::floor(rank));
    const std::size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (rank - static_cast<double>(below));
}

double median_of(const std::vector<double> &values) { return percentile(values, 0.5); }

// ---- The setting -----------------------------------------------------------

// The configuration file of docs/configuration.md (the settings table's
// sample), with logging switched off (or on at level 1) and PORT naming the
// responder's line.
constexpr const char *LOG_NAME = "sat.log";
std::string documented_ini(const std::string &port, bool log_on = false) {
    return ziduve::settings::sample_ini(port, log_on);
}

// The environment that the timed cases share: one responder, one loaded library, one direct port
// for the baselines, and buffers allocated once so that the baselines do not allocate during a
// measurement.
class Setting {
public:
    Setting() {
        // The configuration names the responder's port, which exists by now because members are
        // built before this body runs. The file is in place before the library is created.
        write_configuration(false);
        check_floor_decoder();
        host_ = std::make_unique<HostPort>(responder_.port_path());
        library_ = std::make_unique<Library>();
        // resize fills the buffers with zeros, which touches their pages here and keeps first-use
        // page faults out of the floor's times.
        area_.resize(AREA_SIZE + 16);
        work_.resize(AREA_SIZE);
        decoded_.resize(AREA_SIZE);
        frame_.resize(AREA_SIZE);
    }

    // The floor's Base64 decoder gives back what the emulator's encoder made.
    static void check_floor_decoder() {
        std::string bytes;
        // Since 7 is odd, the bytes run through all 256 values. The length 10001 leaves a
        // remainder of 2 when divided by 3, so the padded end of the Base64 text is tested too.
        for (int i = 0; i < 10001; ++i) bytes += static_cast<char>(i * 7 % 256);
        const std::string text = emu::base64_encode(bytes);
        std::vector<uint8_t> out(text.size() + 32);
        if (decode_base64_quickly(text.data(), text.size(), out.data()) != bytes.size() ||
            std::memcmp(out.data(), bytes.data(), bytes.size()) != 0)
            wrong("the floor's Base64 decoder", "");
    }

    // The file read at every command, with the log off or on.
    void write_configuration(bool log_on) {
        { std::ofstream(INI_NAME, std::ios::binary) << documented_ini(responder_.port_path(), log_on); }
        // The stream above is closed by now, so the complete file is on disk when this call is
        // made.
        keep_configuration_file(INI_NAME);
    }

    Responder &responder() { return responder_; }
    Library &library() { return *library_; }
    HostPort &host() { return *host_; }
    uint8_t *area() { return area_.data(); }
    std::size_t area_room() const { return area_.size(); }
    uint8_t *work() { return work_.data(); }
    uint8_t *decoded() { return decoded_.data(); }
    uint8_t *frame() { return frame_.data(); }

private:
    // Members are built in this order and destroyed in reverse, so the library and the host port
    // go before the responder whose line they use, and the folder goes last.
    ScratchDir dir_;
    Responder responder_;
    std::unique_ptr<HostPort> host_;
    std::unique_ptr<Library> library_;
    std::vector<uint8_t> area_, work_, decoded_, frame_;
};

Setting &setting() {
    // Built at the first call. The timed cases test their filter before calling this, so a run
    // that selects none of them starts neither responder nor library.
    static Setting s;
    return s;
}

// The reply frame in the area passed its checksum: body length n.
void check_reply_sum(const uint8_t *area, std::size_t n) {
    // The sum covers the 12 header bytes after the first and the n body bytes. Byte 0 is left out,
    // and the checksum itself stands at index 13 + n, right behind the body.
    if (byte_sum(area + 1, 12 + n) != area[13 + n]) wrong("reply checksum", "");
}

// The bare round trip: the prepared frame in one write, the reply read.
std::size_t bare_exchange(const std::string &frame) {
    Setting &s = setting();
    // Passing the frame's size as the chunk size too makes this a single write, in contrast to the
    // 512-byte chunks of the floor.
    s.host().write_all(reinterpret_cast<const uint8_t *>(frame.data()), frame.size(), frame.size());
    return s.host().read_reply(s.area(), s.area_room());
}

// What every floor arm does around its own work: the configuration check,
// stale input discarded, the frame written in chunks, the reply read and
// its checksum tested.
std::size_t floor_exchange(const uint8_t *frame, std::size_t size) {
    Setting &s = setting();
    check_configuration_file(INI_NAME);
    // Has to come before the write. The responder answers at once, so discarding any later could
    // throw away the reply that is being waited for.
    s.host().discard_stale_input();
    s.host().write_all(frame, size, WRITE_CHUNK);
    const std::size_t n = s.host().read_reply(s.area(), s.area_room());
    check_reply_sum(s.area(), n);
    return n;
}

// Returns the position of the nth separator, counted from 1, or null if the text has fewer. In
// a|b|c, asking for the second gives index 3. A count of 0 is not allowed, as it would point
// before the text.
const char *nth_pipe(const char *text, const char *end, int n) {
    const char *at = text;
    for (int i = 0; i < n; ++i) {
        at = static_cast<const char *>(std::memchr(at, '|', static_cast<std::size_t>(end - at)));
        if (at == nullptr) return nullptr;
        ++at;
    }
    // After each round the pointer stands one past the separator found, ready for the next search.
    // The step back returns to the separator itself.
    return at - 1;
}

// ---- Measuring -----------------------------------------------------------------

using Clock = std::chrono::steady_clock;

struct Arm {
    // The timed part. It leaves its result in variables captured by reference, where verify finds
    // it.
    std::function<void()> work;
    std::function<void()> verify;  // after the timing, every sample
};

// Per repetition: each arm's median in seconds.
struct Figures {
    std::string name;
    // Index i of all three lists comes from the same repetition. ratios and sale_slope rely on
    // this when they combine the lists element by element.
    std::vector<double> library, bare, floor;
};

// Page faults taken by the calling thread so far (fresh heap pages show here).
long minor_faults() {
    rusage usage{};
    // RUSAGE_THREAD keeps the faults of other threads in this process out of the count.
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Runs the three arms interleaved, so that a slow spell of the machine falls on all of them rather
// than on one. Gives one median per arm and repetition. Each call's result is verified outside the
// timed section.
Figures measure(const std::string &name, int samples_per_repetition, const Arm &library, const Arm &bare,
                const Arm &floor) {
    const Arm *arms[] = {&library, &bare, &floor};
    // Three untimed rounds let caches, buffers and the library's first-call work settle. Their
    // results are checked, but no time is kept.
    for (int warm = 0; warm < 3; ++warm)
        for (const Arm *a : arms) {
            a->work();
            a->verify();
        }
    Figures f{name, {}, {}, {}};
    std::vector<double> *medians[] = {&f.library, &f.bare, &f.floor};
    long faults[3] = {};
    for (int r = 0; r < options.repetitions; ++r) {
        std::vector<double> times[3];
        for (int i = 0; i < samples_per_repetition; ++i) {
            for (int k = 0; k < 3; ++k) {
                // In repetition 0 the first sample runs the arms as 0, 1, 2 and the second as 1,
                // 2, 0. Repetition 1 starts with arm 1. So no arm always follows the same one at
                // the start of a round.
                const int which = (i + k + r) % 3;
                // Read before the clock starts, and again after it has stopped, so the two system
                // calls are not part of the measured time.
                const long faults_before = minor_faults();
                const auto start = Clock::now();
                arms[which]->work();
                times[which].push_back(std::chrono::duration<double>(Clock::now() - start).count());
                faults[which] += minor_faults() - faults_before;
                // Must run before the next arm, since the arms of a case share result variables
                // and the reply area.
                arms[which]->verify();
            }
        }
        for (int k = 0; k < 3; ++k) medians[k]->push_back(median_of(times[k]));
    }
    // Calls per arm without the warm-up rounds, whose faults were not counted either.
    const double calls = static_cast<double>(options.repetitions) * samples_per_repetition;
    std::fprintf(stderr,
                 "  %-28s library %10.1f µs  bare %10.1f µs  floor %10.1f µs   page faults per call: %.1f %.1f "
                 "%.1f\n",
                 name.c_str(), median_of(f.library) * 1e6, median_of(f.bare) * 1e6, median_of(f.floor) * 1e6,
                 static_cast<double>(faults[0]) / calls, static_cast<double>(faults[1]) / calls,
                 static_cast<double>(faults[2]) / calls);
    return f;
}

// Divides within one repetition, so that drift between repetitions cancels out before the median
// and the spread are taken.
std::vector<double> ratios(const std::vector<double> &a, const std::vector<double> &b) {
    std::vector<double> r;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
    return r;
}

// ---- The table -----------------------------------------------------------------

struct Row {
    // Cells are stored as finished text, so timing rows and memory rows fit the same table. A
    // memory row puts its baseline under bare and its growth under to_floor.
    std::string what, library, bare, floor, to_floor, to_bare, target;
    bool holds = true;
};
std::vector<Row> rows;
// What write_json exports. add_row fills it, while memory rows go into the printed table alone.
std::vector<Figures> all_figures;

// The format must contain exactly one conversion for a double. Results longer than 63 bytes are
// cut.
std::string text(const char *fmt, double v) {
    char t[64];
    std::snprintf(t, sizeof t, fmt, v);
    return t;
}

std::string duration(double seconds) {
    // The change of unit is at one millisecond: 0.00025 s prints as 250.0 µs and 0.0042 s as 4.20
    // ms.
    if (seconds < 1e-3) return text("%.1f µs", seconds * 1e6);
    return text("%.2f ms", seconds * 1e3);
}

std::string spread(const std::vector<double> &r) {
    char t[64];
    std::snprintf(t, sizeof t, "%.3f (%.3f–%.3f)", median_of(r), percentile(r, 0.1), percentile(r, 0.9));
    return t;
}

constexpr double FLOOR_TARGET = 1.05;
// Applied to the plain ConsultarSAT row. The other timing rows pass 0 and have no limit against
// the bare exchange.
constexpr double BARE_TARGET_CONSULTAR = 1.25;

// Turns one case into a table row and keeps its figures for the JSON. A bare_target of 0 means
// that the comparison with the bare exchange is shown but not judged.
void add_row(const Figures &f, double bare_target, const std::string &unit_suffix = "",
             const std::function<std::string(double)> &show = duration) {
    const std::vector<double> to_floor = ratios(f.library, f.floor);
    const std::vector<double> to_bare = ratios(f.library, f.bare);
    Row row{f.name,
            show(median_of(f.library)) + unit_suffix,
            show(median_of(f.bare)) + unit_suffix,
            show(median_of(f.floor)) + unit_suffix,
            spread(to_floor),
            spread(to_bare),
            text("≤ %.2f floor", FLOOR_TARGET)};
    // The verdict uses the median of the per-repetition ratios, which can differ slightly from
    // dividing the two medians shown in the row.
    row.holds = median_of(to_floor) <= FLOOR_TARGET;
    if (bare_target > 0) {
        row.target += text(", ≤ %.2f bare", bare_target);
        row.holds = row.holds && median_of(to_bare) <= bare_target;
    }
    rows.push_back(row);
    all_figures.push_back(f);
}

void add_memory_row(const std::string &what, long library, long baseline, long allowed_kib, const std::string &target) {
    // The row holds while the growth stays within the allowance: 5000 KiB against a baseline of
    // 4200 gives +800, which passes at 1024 and fails at 0. Shrinking passes in either case.
    const long growth = library - baseline;
    char t[3][32];
    std::snprintf(t[0], sizeof t[0], "%ld KiB", library);
    std::snprintf(t[1], sizeof t[1], "%ld KiB", baseline);
    std::snprintf(t[2], sizeof t[2], "%+ld KiB", growth);
    rows.push_back({what, t[0], t[1], "", t[2], "", target, growth <= allowed_kib});
}

void print_table() {
    std::printf("\n| case | library | bare round trip | floor | library / floor | library / bare | target | holds |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const Row &r : rows)
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", r.what.c_str(), r.library.c_str(), r.bare.c_str(),
                    r.floor.c_str(), r.to_floor.c_str(), r.to_bare.c_str(), r.target.c_str(),
                    r.holds ? "yes" : "**no**");
    std::fflush(stdout);
}

void write_json() {
    // Without --json nothing is written. Case names go out unescaped, so a name must not contain a
    // double quote or a backslash.
    if (options.json.empty()) return;
    std::ofstream out(options.json);
    const auto list = [&out](const std::vector<double> &v) {
        out << "[";
        for (std::size_t i = 0; i < v.size(); ++i) out << (i ? ", " : "") << v[i];
        out << "]";
    };
    out << "{\n  \"repetitions\": " << options.repetitions << ",\n  \"unit\": \"seconds, median per repetition\",\n"
        << "  \"cases\": [\n";
    for (std::size_t i = 0; i < all_figures.size(); ++i) {
        const Figures &f = all_figures[i];
        out << "    {\"name\": \"" << f.name << "\", \"library\": ";
        list(f.library);
        out << ", \"bare\": ";
        list(f.bare);
        out << ", \"floor\": ";
        list(f.floor);
        out << "}" << (i + 1 < all_figures.size() ? "," : "") << "\n";
    }
    out << "  ]\n}\n";
}

bool selected(const std::string &name) {
    // Plain, case-sensitive search within the case name, which includes the backticks and the size
    // label. An empty filter selects everything.
    return options.filter.empty() || name.find(options.filter) != std::string::npos;
}

std::string session_prefix(const char *code) {
    char t[32];
    // With the code 08000 this gives 123456|08000|. The buffer holds codes of up to 23 characters;
    // the longest used here, EnviarDadosVenda, has 16.
    std::snprintf(t, sizeof t, "%06d|%s|", SESSION, code);
    return t;
}

// ---- ConsultarSAT ------------------------------------------------------------

// The device's answer and the request's frame, the answer set on the responder.
struct ConsultarExchange {
    std::string body, frame;
};

ConsultarExchange consultar_exchange(Setting &s) {
    ConsultarExchange exchange;
    exchange.body = session_prefix("08000") + "SAT em Operação||";
    // Preparing the exchange also sets the responder's answer, which stays until the next case
    // replaces it. Call this directly before measuring.
    s.responder().answer_with(reply_frame(exchange.body));
    char request[32];
    std::snprintf(request, sizeof request, "%06d|ConsultarSAT", SESSION);
    exchange.frame = request_frame(0, request);
    return exchange;
}

// One row of ConsultarSAT: the library, the bare exchange, and the floor
// (its exchange, then `floor_also`: what else the library does per call).
void measure_consultar(const std::string &name, Setting &s, const ConsultarExchange &exchange,
                       const std::function<void()> &floor_also, double target) {
    const std::string &body = exchange.body, &frame = exchange.frame;
    // The arms run one after another and write here: the library arm stores its returned pointer,
    // the two baselines the length of the body they read.
    const char *reply = nullptr;
    std::size_t n = 0;
    const Arm library{[&] { reply = s.library().ConsultarSAT(SESSION); },
                      [&] {
                          if (std::strcmp(reply, body.c_str()) != 0) wrong(name, reply);
                      }};
    // The baselines compare the length alone. The floor has also tested the checksum in its
    // exchange, and the library arm compares the whole text.
    const auto check_length = [&] {
        if (n != body.size()) wrong(name, "reply length");
    };
    const Arm bare{[&] { n = bare_exchange(frame); }, check_length};
    const Arm floor{[&] {
                        n = floor_exchange(reinterpret_cast<const uint8_t *>(frame.data()), frame.size());
                        floor_also();
                    },
                    check_length};
    add_row(measure(name, samples(800), library, bare, floor), target);
}

void consultar_sat() {
    const std::string name = "`ConsultarSAT`";
    if (!selected(name)) return;
    Setting &s = setting();
    const ConsultarExchange exchange = consultar_exchange(s);
    measure_consultar(
        name, s, exchange, [] {}, BARE_TARGET_CONSULTAR);
}

// The same with the log on at level 1: the floor appends the lines that the
// library writes for the command, each by open, write and close.
void consultar_sat_logged() {
    const std::string name = "`ConsultarSAT`, log on at level 1";
    if (!selected(name)) return;
    Setting &s = setting();
    const ConsultarExchange exchange = consultar_exchange(s);
    const std::string &body = exchange.body;
    // From here until the configuration is written again, both the library and the floor exchange
    // work with the logging version of the file.
    s.write_configuration(true);
    // Starts from an empty log, so that what is read back below belongs to exactly one command.
    std::remove(LOG_NAME);

    // The lines of one command, as the library writes them.
    if (std::strcmp(s.library().ConsultarSAT(SESSION), body.c_str()) != 0) wrong(name, "first call");
    std::vector<std::string> lines;
    {
        std::ifstream in(LOG_NAME, std::ios::binary);
        // getline drops the line end, so it is put back. The floor then appends the same number of
        // bytes as the library did.
        for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    }
    if (lines.empty()) wrong(name, "no log line");
    std::fprintf(stderr, "  %s: %zu lines of %zu bytes per command\n", name.c_str(), lines.size(), [&] {
        std::size_t n = 0;
        for (const std::string &l : lines) n += l.size();
        return n;
    }());

    // The library and the floor append to the same log file, so both meet the same file size as it
    // grows. The target of 0 sets no limit against the bare exchange, which writes no log.
    measure_consultar(
        name, s, exchange,
        [&] {
            for (const std::string &line : lines) append_line(LOG_NAME, line.data(), line.size());
        },
        0);
    // The setting is shared with the cases that follow, and they are measured with the log off.
    s.write_configuration(false);
    s.library().ConsultarSAT(SESSION);  // reads the file with the log off
    std::remove(LOG_NAME);
}

// ---- EnviarDadosVenda --------------------------------------------------------

struct SaleFigures {
    std::size_t size;
    Figures figures;
};
// Filled by sale and read by sale_slope, which is why main runs the sales first.
std::vector<SaleFigures> sale_figures;

std::string size_name(std::size_t size) {
    // The largest sale is one byte short of 1 MiB, so the division below would call it 1023 KB.
    if (size == LARGEST_SALE) return "1 MiB";
    return std::to_string(size / 1024) + " KB";
}

// Measures one sale of the given size. The library gets the document text, the bare arm sends a
// frame prepared beforehand, and the floor builds that same frame anew at each call, then unpacks
// and decodes the answer.
void sale(std::size_t size, int full_samples) {
    const std::string name = "`EnviarDadosVenda` " + size_name(size);
    if (!selected(name)) return;
    Setting &s = setting();
    const std::string document = sale_document(size);
    const std::string reply = sale_reply(SESSION, document);
    s.responder().answer_with(reply_frame(reply));
    const std::string request = sale_request(SESSION, ACTIVATION_CODE, document);
    const std::string frame = request_frame(0, request);
    const std::string expected_head = session_prefix("06000") + "0000|";
    const std::string prefix = session_prefix("EnviarDadosVenda") + ACTIVATION_CODE + "|";

    const char *result = nullptr;
    std::size_t n = 0;
    std::size_t decoded = 0;
    const Arm library{[&] { result = s.library().EnviarDadosVenda(SESSION, ACTIVATION_CODE, document.c_str()); },
                      [&] {
                          if (std::strncmp(result, expected_head.c_str(), expected_head.size()) != 0)
                              wrong(name, result);
                          // Called after the clock has stopped, so its time is not part of the
                          // library's figure. Comparing the first 200 characters shows that the
                          // answer carries the document just sent.
                          if (std::strncmp(s.library().Base64ToAscii(), document.data(), 200) != 0)
                              wrong(name + ": Base64ToAscii", s.library().Base64ToAscii());
                      }};
    const Arm bare{[&] { n = bare_exchange(frame); },
                   [&] {
                       if (n != reply.size()) wrong(name, "reply length");
                   }};
    const Arm floor{
        [&] {
            // The request frame built in place: header, prefix, length
            // field, the compressed document, checksum.
            uint8_t *f = s.frame();
            // One start byte, three zero bytes and the four-byte data length stand before the
            // data.
            constexpr std::size_t HEADER = 8;
            std::memcpy(f + HEADER, prefix.data(), prefix.size());
            // Compressing straight to its final place saves a copy. With this 39-byte prefix the
            // length field takes bytes 47 to 50 and the compressed data starts at 51.
            uint8_t *packed = f + HEADER + prefix.size() + 4;
            // Leaves space for the four length bytes and the checksum. compress2 replaces the
            // value with the size it actually produced.
            uLongf room = AREA_SIZE - HEADER - prefix.size() - 5;
            if (compress2(packed, &room, reinterpret_cast<const Bytef *>(document.data()), document.size(), 2) != Z_OK)
                wrong(name, "compress2");
            // Known only after compression, which is why both length fields are filled in
            // afterwards.
            const std::size_t data = prefix.size() + 4 + room;
            for (int i = 0; i < 4; ++i) {
                // Lowest byte first: a compressed size of 300 is stored as 44, 1, 0, 0. The
                // header's field counts the prefix and this length field as well.
                f[HEADER + prefix.size() + i] = static_cast<uint8_t>(room >> (8 * i));
                f[4 + i] = static_cast<uint8_t>(data >> (8 * i));
            }
            f[0] = 1;
            f[1] = f[2] = f[3] = 0;
            // Must come last, as it covers all bytes after the first, including both lengths. It
            // is written directly behind the data.
            f[HEADER + data] = byte_sum(f + 1, HEADER - 1 + data);
            n = floor_exchange(f, HEADER + data + 1);

            // The answer: its compressed part unpacked, the document decoded.
            const char *body = reinterpret_cast<const char *>(s.area() + 13);
            // The compressed part follows the sixth separator and starts with its own four-byte
            // length. The end is passed explicitly because the area is not treated as terminated
            // text.
            const char *sixth = nth_pipe(body, body + n, 6);
            const auto *length_field = reinterpret_cast<const uint8_t *>(sixth + 1);
            const uLong compressed = uLong(length_field[0]) | uLong(length_field[1]) << 8 |
                                     uLong(length_field[2]) << 16 | uLong(length_field[3]) << 24;
            // On entry the space available in the work buffer, on return the size of the unpacked
            // text, which is Base64 and is decoded in the next step.
            uLongf unpacked = AREA_SIZE - 1;
            if (uncompress(s.work(), &unpacked, length_field + 4, compressed) != Z_OK) wrong(name, "uncompress");
            decoded = decode_base64_quickly(reinterpret_cast<const char *>(s.work()), unpacked, s.decoded());
        },
        [&] {
            // The same request bytes as the other arms send.
            if (std::memcmp(s.frame(), frame.data(), frame.size()) != 0) wrong(name, "floor's request frame");
            // The decoded answer may be longer than the document sent, but not shorter.
            if (n != reply.size() || decoded < document.size()) wrong(name, "floor");
        }};
    std::fprintf(stderr, "  %s: request frame %zu bytes, reply frame %zu bytes\n", name.c_str(), frame.size(),
                 reply.size() + 14);
    const Figures f = measure(name, samples(full_samples), library, bare, floor);
    add_row(f, 0);
    sale_figures.push_back({size, f});
}

// Per KiB of document between the smallest and the largest sale.
void sale_slope() {
    const SaleFigures *small = nullptr;
    const SaleFigures *large = nullptr;
    for (const SaleFigures &s : sale_figures) {
        if (s.size == SMALLEST_SALE) small = &s;
        if (s.size == LARGEST_SALE) large = &s;
    }
    // When the filter left out either end there is no slope to compute, and the row is omitted
    // without an error.
    if (small == nullptr || large == nullptr) return;
    // The distance between the two sizes: 1047551 bytes, or just under 1023 KiB.
    const double kib = static_cast<double>(LARGEST_SALE - SMALLEST_SALE) / 1024;
    // Subtracting the small sale from the large one removes the cost that every call has
    // regardless of size. What remains, divided by the distance, is the cost of one more KiB.
    const auto slope = [kib](const std::vector<double> &a, const std::vector<double> &b) {
        std::vector<double> out;
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) out.push_back((a[i] - b[i]) / kib);
        return out;
    };
    Figures f{"`EnviarDadosVenda` per KiB (1 KB to 1 MiB)", slope(large->figures.library, small->figures.library),
              slope(large->figures.bare, small->figures.bare), slope(large->figures.floor, small->figures.floor)};
    // The figures are seconds per KiB here, so the row brings its own formatter and suffix, always
    // in microseconds.
    add_row(f, 0, "/KiB", [](double seconds) { return text("%.2f µs", seconds * 1e6); });
}

// ---- ExtrairLogs -----------------------------------------------------------------

void extrair_logs(std::size_t body_size, const char *label, int full_samples) {
    const std::string name = std::string("`ExtrairLogs` ") + label;
    if (!selected(name)) return;
    Setting &s = setting();
    const std::string body = log_reply(SESSION, body_size);
    s.responder().answer_with(reply_frame(body));
    char request[64];
    std::snprintf(request, sizeof request, "%06d|ExtrairLogs|%s", SESSION, ACTIVATION_CODE);
    const std::string frame = request_frame(0, request);
    // Offset of the first character after the fifth separator. The log text runs from there to the
    // end of the body.
    const std::size_t log_field = nth_pipe(body.data(), body.data() + body.size(), 5) + 1 - body.data();
    // Four Base64 characters carry three bytes, so 4000 characters give 3000. This is exact for
    // text without padding, and both checks below depend on the exact size.
    const std::size_t log_size = (body.size() - log_field) / 4 * 3;

    const char *reply = nullptr;
    std::size_t n = 0;
    std::size_t decoded = 0;
    const Arm library{[&] { reply = s.library().ExtrairLogs(SESSION, ACTIVATION_CODE); },
                      [&] {
                          if (std::strlen(reply) != body.size()) wrong(name, reply);
                          // Measured with strlen, so the decoded log must contain no zero byte.
                          // Like the other checks, this runs after the timing.
                          if (std::strlen(s.library().Base64ToAscii()) != log_size)
                              wrong(name + ": Base64ToAscii", "length");
                      }};
    const Arm bare{[&] { n = bare_exchange(frame); },
                   [&] {
                       if (n != body.size()) wrong(name, "reply length");
                   }};
    const Arm floor{[&] {
                        n = floor_exchange(reinterpret_cast<const uint8_t *>(frame.data()), frame.size());
                        const char *text = reinterpret_cast<const char *>(s.area() + 13);
                        // Finds the field anew in the received bytes at every call, as this search
                        // belongs to the floor's work.
                        const char *field = nth_pipe(text, text + n, 5) + 1;
                        decoded = decode_base64_quickly(field, static_cast<std::size_t>(text + n - field), s.decoded());
                    },
                    [&] {
                        if (n != body.size() || decoded != log_size) wrong(name, "floor");
                    }};
    add_row(measure(name, samples(full_samples), library, bare, floor), 0);
}

// ---- Resident memory -------------------------------------------------------------

void resident_memory() {
    if (!selected("resident memory")) return;
    const MemoryFigures small = measure_memory("small");
    // An allowance of 0 means that any growth after the second command fails the row. The first
    // command is left out of this baseline because it may set up memory that stays.
    add_memory_row("resident memory, 1,000 small commands: after the 1,000th vs after the 2nd", small.last,
                   small.second, 0, "no growth");
    add_memory_row("resident memory, 1,000 small commands: after the 1,000th vs before the 1st", small.last,
                   small.before, 1024, "≤ +1 MiB");
    add_memory_row("resident memory, 1,000 small commands: after the 1st vs before it", small.first, small.before, 1024,
                   "≤ +1 MiB");
    const MemoryFigures mixed = measure_memory("mixed");
    // Compared with the end of the first round, when each kind of command in the mix has run once
    // and the large buffers have had their first use.
    add_memory_row(
        "resident memory, 1,000 mixed commands (sales 5 KB/1 MiB, 2 MiB logs): after the 1,000th vs "
        "after the first round",
        mixed.last, mixed.cycle, 0, "no growth");
}

}  // namespace

}  // namespace ziduve::bench

int main(int argc, char **argv) {
    using namespace ziduve::bench;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Returns the text after the flag, or null if the argument does not start with it. The
        // result may be empty, and it points into arg, so it is valid within this pass of the
        // loop.
        const auto value = [&arg](const char *flag) -> const char * {
            const std::size_t n = std::strlen(flag);
            return arg.compare(0, n, flag) == 0 ? arg.c_str() + n : nullptr;
        };
        // With this flag the process serves as the host for a memory measurement and returns its
        // status at once, without running any timed case or printing a table.
        if (const char *mode = value(MEMORY_HOST_FLAG)) return run_memory_host(mode);
        if (arg == "--quick") {
            options.quick = true;
            // Options take effect in the order given: a --repetitions after --quick replaces this
            // 5, one before it is overwritten.
            options.repetitions = 5;
        } else if (const char *n = value("--repetitions=")) {
            // Text that is not a number becomes 0 through atoi and is raised to 5 like any smaller
            // value.
            options.repetitions = std::max(5, std::atoi(n));
        } else if (const char *f = value("--filter=")) {
            options.filter = f;
        } else if (const char *j = value("--json=")) {
            options.json = j;
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--repetitions=N (5 or more)] [--filter=TEXT] [--json=FILE]\n",
                         argv[0]);
            return 2;
        }
    }

    std::fprintf(stderr, "%d repetitions per case%s\n", options.repetitions, options.quick ? ", quick" : "");
    consultar_sat();
    consultar_sat_logged();
    // Larger documents get fewer samples per repetition, which keeps the time of each case within
    // bounds. --quick divides these numbers further.
    sale(SMALLEST_SALE, 400);
    sale(5 * 1024, 300);
    sale(50 * 1024, 100);
    sale(500 * 1024, 40);
    sale(LARGEST_SALE, 24);
    // Needs the results of the 1 KB and the 1 MiB sale, so it has to stay after both.
    sale_slope();
    extrair_logs(104858, "0.1 MiB", 80);
    extrair_logs(524288, "0.5 MiB", 30);
    extrair_logs(1048576, "1 MiB", 24);
    extrair_logs(LARGEST_LOG_BODY, "2 MiB", 20);
    resident_memory();
    // Printed after all cases have finished, so the progress lines on stderr do not mix with it. A
    // missed target shows as no in the last column and leaves the exit status at 0.
    print_table();
    write_json();
    return 0;
}
