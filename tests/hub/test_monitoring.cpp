// The hub watched from outside: its own status query of the device (never
// ahead of a waiting call), GET /metrics as promtool checks it, who may read
// it, and the status page as a browser shows it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>

#include "headless_browser.h"
#include "hub_rig.h"
#include "local_time.h"
#include "raw_client.h"
#include "util.h"  // the emulator's local time in a format

namespace ziduve::test {
namespace {

using namespace std::chrono_literals;

// GET over the rig's first listener, from 127.0.0.1 (the hub's own machine).
httplib::Result get(const HubRig &rig, const std::string &path, const httplib::Headers &headers = {}) {
    // The plain listener is preferred when the rig has one. Otherwise the request goes over TLS
    // with no token, so the answer then depends on what the hub grants to the loopback address
    // alone.
    if (!rig.compat_url().empty()) return rig.compat_client()->Get(path, headers);
    return rig.tls_client(std::nullopt)->Get(path, headers);
}

// The value of a sample ("name" or "name{labels}") in the text format.
std::optional<double> sample(const std::string &text, const std::string &series) {
    // The newline in front and the space behind anchor the match to a whole series name.
    // "ziduve_sat_up" is therefore not found in "# TYPE ziduve_sat_up gauge", where a space comes
    // before it, nor in a longer name that starts the same way. Labels must be given exactly as
    // the text writes them.
    const std::size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos) return std::nullopt;
    // The 2 skips the newline and the space around the series; stod then stops by itself at the
    // end of the number, so the rest of the text does no harm.
    return std::stod(text.substr(at + series.size() + 2));
}

// The exposition with the values that depend on time masked: the durations,
// the journal's size, the poll's time and the clock's offset.
std::string masked(const std::string &text) {
    // Names are compared whole, so each suffix is listed by itself. The histogram's _count is left
    // out on purpose: it depends on the number of calls, not on time, and stays in the comparison.
    static const char *const timely[] = {"ziduve_hub_call_duration_seconds_bucket",
                                         "ziduve_hub_call_duration_seconds_sum", "ziduve_hub_journal_bytes",
                                         "ziduve_sat_last_poll_timestamp_seconds", "ziduve_sat_clock_offset_seconds"};
    std::string out;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        // The newline stays part of the line, and a last line without one is still handled.
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(begin, end - begin);
        for (const char *name : timely) {
            // The name ends at the first brace or space. For a HELP or TYPE line that gives "#",
            // which matches no entry, so help texts reach the golden file unmasked.
            const std::string_view series = std::string_view(line).substr(0, line.find_first_of("{ "));
            // The value is what follows the last space, so spaces inside label values survive:
            // name{a="x y"} 0.25 becomes name{a="x y"} <tempo>.
            const std::size_t value = line.rfind(' ');
            if (series == name && value != std::string::npos) line = line.substr(0, value) + " <tempo>\n";
        }
        out += line;
        begin = end;
    }
    return out;
}

// The text is the golden file's; ZIDUVE_WRITE_GOLDEN=1 writes it instead.
void expect_golden(const std::string &text, const std::string &file) {
    const std::string path = std::string(ZIDUVE_HUB_GOLDEN_DIR) + "/" + file;
    // In write mode the file is written first and then compared like any other, so the run also
    // proves that the text can be read back unchanged.
    if (const char *write = std::getenv("ZIDUVE_WRITE_GOLDEN"); write != nullptr && std::string(write) == "1")
        write_file(path, text);
    EXPECT_EQ(text, read_file(path)) << "golden " << path << " (ZIDUVE_WRITE_GOLDEN=1 writes it anew)";
}

// Before the first poll the counter may be missing from the text; that counts as 0, so a waiter
// simply goes on waiting.
bool polled(const std::string &text) { return sample(text, "ziduve_sat_polls_total").value_or(0) >= 1; }

// The order to prove is poll, sale A, sale B, poll. Everything is arranged so that the second poll
// falls due while B is still queued, because only then does the hub have to choose between the
// two.
TEST(HubHealthPolling, ASaleWaitingWhileAPollIsDueGoesFirst) {
    // Once it has answered the hub's ConsultarSAT at start, the device reads
    // nothing more for now: the first poll stays with it, and the two sales
    // queue up behind it, A before B.
    std::atomic<emu::Emulator *> device{nullptr};
    // The callback needs the emulator, which exists only once the rig is built, so it reads a
    // pointer that is filled in before start() lets the hub send anything. It is atomic because
    // the callback may run on another thread.
    HubRig rig(emu::Options{.on_request = [&device](const emu::Request &r) {
        if (r.command == "ConsultarSAT") device.load()->set_reading(false);
    }});
    device = &rig.sat();
    rig.start({.tls = false, .compat_clients = {{"127.0.0.1", 1}}, .poll_minutes = 0.01});  // every 0.6 s
    // The first poll is on the line, unread, before sale A is sent.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Unread bytes show that the poll has been sent and is occupying the device. The deadline
    // turns a hub that does not poll into a failed assertion instead of a hang.
    while (rig.sat().unread_input() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_GT(rig.sat().unread_input(), 0u) << "the hub never polled";
    const std::string sale = sale_document();
    HubReply a, b;
    // A series missing from the text gives nullopt, which equals no number, so the wait goes on.
    // The poll itself is not in this depth: with the poll on the line and A sent, the value
    // awaited is 1.
    auto depth_is = [](double n) {
        return [n](const std::string &t) { return sample(t, "ziduve_hub_queue_depth") == n; };
    };
    std::thread first([&] { a = rig.call_as(1, "enviardadosvenda", {{"dados_venda", sale}}); });
    // B may be sent only after A is seen in the queue; without this wait the two threads would
    // race and the order checked below would be left to chance.
    wait_for_metrics(rig, depth_is(1));
    std::thread second([&] { b = rig.call_as(1, "enviardadosvenda", {{"dados_venda", sale}}); });
    wait_for_metrics(rig, depth_is(2));

    // The poll is answered at once; sale A five times the interval later,
    // so that the next poll is due while B still waits.
    rig.sat().script(emu::Behaviour{});
    // The delay of 3 s against the interval of 0.6 s is what makes a poll due during A. Both
    // behaviours must be scripted before reading is turned on again, or the waiting poll could be
    // answered before they are in place.
    rig.sat().script(emu::Behaviour::delayed(3000ms));
    rig.sat().set_reading(true);
    // Both threads are joined before the first ASSERT. A failing ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole process. The joins also make a and
    // b readable here.
    first.join();
    second.join();
    ASSERT_TRUE(rig.sat().wait_for_request(4, 20s)) << "no poll after the sales";

    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(b.status, 200) << b.body;
    // The list starts with the first poll; the ConsultarSAT of the start is not expected in it.
    // Indexes 0 to 3 exist because four requests were awaited above.
    const std::vector<emu::Request> seen = rig.sat().requests();
    EXPECT_EQ(seen[0].command, "ConsultarStatusOperacional") << "the poll at start";
    EXPECT_EQ(seen[0].args.at(0), HUB_CODE);
    EXPECT_EQ(seen[1].session, a.session());
    EXPECT_EQ(seen[2].session, b.session()) << "the waiting sale goes ahead of the poll that fell due";
    EXPECT_EQ(seen[3].command, "ConsultarStatusOperacional") << "polled again once idle";
    // The hub's own queries are not the checkouts' calls: the journal has the sales only.
    rig.stop();  // the hub holds its journal while it runs
    EXPECT_EQ(journal_rows(rig.journal_path()).size(), 2u);
}

// One sale and one poll give known values for each series, which are checked three ways: sample by
// sample, by promtool, and whole against golden files in both formats.
TEST(HubMetrics, TheNamedSeriesInTheTextFormatAndInOpenMetrics) {
    // The two keys differ only in the six digits before the last seven: 000041 here and 000045
    // below. Counting both ends, 45 - 41 + 1 gives the 5 pending documents expected further down.
    const std::string first_key =
        "3526121122233300018159900004019000041"
        "1234561";
    const std::string last_key =
        "3526121122233300018159900004019000045"
        "1234561";
    // The values are chosen for their awkward forms: a decimal comma with a unit, a date without a
    // time, one key with the "CFe" prefix and one without, and quotes that must be escaped inside
    // a label.
    HubRig rig(emu::Options{.device = {.status = {{"MT_TOTAL", "4 GB"},
                                                  {"MT_USADA", "3,5 GB"},
                                                  {"NIVEL_BATERIA", "MEDIO"},
                                                  {"ESTADO_OPERACAO", "BLOQUEIO_SEFAZ"},
                                                  {"DH_ULTIMA", "20261201120000"},
                                                  {"CERT_VENCIMENTO", "20270115"},
                                                  {"LISTA_INICIAL", first_key},
                                                  {"LISTA_FINAL", "CFe" + last_key},
                                                  {"VER_LAYOUT", "0.08 \"b\""}}}});
    // With ten minutes between polls, no second scheduled poll is expected to change the counters
    // between the two reads of /metrics.
    rig.start({.tls = false, .compat_clients = {{"127.0.0.1", 1}}, .poll_minutes = 10});
    ASSERT_EQ(code_of(rig.call_as(1, "enviardadosvenda", {{"dados_venda", sale_document()}}).retorno()), "06000");
    // A call that the hub itself refuses is made as well, so that the exposition is taken from a
    // hub that has seen both outcomes.
    ASSERT_EQ(rig.call_as(1, "consultarnumerosessao", {{"numero_sessao", "1"}}).status, 403);
    // Polled, and the sale's document written by the archive's writer: then
    // nothing moves but the clock.
    const std::string text = wait_for_metrics(
        rig, [](const std::string &t) { return polled(t) && sample(t, "ziduve_hub_archive_pending") == 0; });

    httplib::Result r = get(rig, "/metrics");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // Derived values: 3,5 GB of 4 GB is 0.875, which a double holds exactly, so equality is fair.
    // A certificate of 20270115 is good through that day, so its expiry is the start of 16
    // January, local time. The +Inf bucket equals the count.
    const std::vector<std::pair<std::string, double>> expected = {
        {"ziduve_hub_calls_total{method=\"enviardadosvenda\",code=\"06000\"}", 1},
        {"ziduve_hub_call_duration_seconds_count{method=\"enviardadosvenda\"}", 1},
        {"ziduve_hub_call_duration_seconds_bucket{method=\"enviardadosvenda\",le=\"+Inf\"}", 1},
        {"ziduve_hub_queue_depth", 0},
        {"ziduve_sat_up", 1},
        {"ziduve_sat_operation_state", 1},
        {"ziduve_sat_memory_used_ratio", 0.875},
        {"ziduve_sat_last_sefaz_contact_timestamp_seconds", static_cast<double>(local_time(2026, 12, 1, 12))},
        {"ziduve_sat_certificate_expiry_timestamp_seconds", static_cast<double>(local_time(2027, 1, 16))},
        {"ziduve_sat_battery_level", 1},
        {"ziduve_sat_pending_documents", 5},
        {"ziduve_sat_info{serial=\"900004019\",firmware=\"01.00.00\",layout=\"0.08 \\\"b\\\"\"}", 1},
    };
    // sample() gives nullopt for a missing series, and that is unequal to any number, so absence
    // fails here just as a wrong value does.
    for (const auto &[series, value] : expected) EXPECT_EQ(sample(text, series), value) << series << "\n" << text;
    EXPECT_GT(sample(text, "ziduve_hub_journal_bytes").value_or(0), 0);
    // The default of 99 lies outside the bound of 2 seconds, so a missing series fails. The
    // default of 0 for the poll's time below works the same way.
    EXPECT_LE(std::fabs(sample(text, "ziduve_sat_clock_offset_seconds").value_or(99)), 2);
    const double poll = sample(text, "ziduve_sat_last_poll_timestamp_seconds").value_or(0);
    EXPECT_LE(std::fabs(poll - static_cast<double>(std::time(nullptr))), 60);
    // These two are looked up by their TYPE line, since neither name stands alone as a sample in
    // the list above.
    for (const char *family : {"ziduve_hub_recovered_total", "ziduve_hub_call_duration_seconds"})
        EXPECT_NE(text.find(std::string("# TYPE ") + family), std::string::npos) << family;

    write_file(rig.dir() / "metrics.txt", text);
    // The shell is there for the input redirection. It also reports a program it cannot find as
    // status 127, which is told apart below from a real complaint by promtool; the skip then ends
    // the test before the OpenMetrics part.
    const ProgramRun check = ziduve::test::run_program({"sh", "-c", "promtool check metrics < metrics.txt"}, rig.dir());
    if (check.status == 127) GTEST_SKIP() << "promtool is not installed (scripts/install-deps.sh)";
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.out + check.err, "") << "promtool's lint has remarks";

    // The Accept header alone selects the format; the path is the same as before.
    httplib::Result om = get(rig, "/metrics", {{"Accept", "application/openmetrics-text; version=1.0.0"}});
    ASSERT_TRUE(om);
    EXPECT_EQ(om->get_header_value("Content-Type"), "application/openmetrics-text; version=1.0.0; charset=utf-8");
    const std::string &o = om->body;
    EXPECT_TRUE(o.ends_with("\n# EOF\n")) << o;
    EXPECT_NE(o.find("# TYPE ziduve_hub_calls counter\n"), std::string::npos);
    // The same counter that the plain text format gives as 1 is written here as 1.0, and its
    // sample keeps the _total that the family name above has lost.
    EXPECT_NE(o.find("\nziduve_hub_calls_total{method=\"enviardadosvenda\",code=\"06000\"} 1.0\n"), std::string::npos);
    // The family is ziduve_sat and its sample is ziduve_sat_info: OpenMetrics adds the suffix for
    // the info type, as it does for counters.
    EXPECT_NE(o.find("# TYPE ziduve_sat info\n"), std::string::npos);
    EXPECT_EQ(o.find("_total counter"), std::string::npos) << "OpenMetrics names a counter without _total";

    // Every family, its help and its order, as a scraper has always read them.
    expect_golden(masked(text), "metrics.txt");
    expect_golden(masked(o), "metrics-openmetrics.txt");
}

// The status of a GET from a chosen loopback address, with or without a
// token, over TLS (certificate not checked: only who is let in counts here)
// or plain HTTP.
int status_from(const std::string &source, const std::string &url, const std::string &path,
                const std::optional<std::string> &token) {
    const bool tls = url.rfind("https://", 0) == 0;
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    RawClient client(source, "127.0.0.1", port, tls ? std::optional<RawTls>(RawTls{}) : std::nullopt);
    // -1 marks a plain connection that was not made, so a failure to connect cannot be mistaken
    // for an answer by the hub.
    if (!client.connected() && !tls) return -1;
    // "Connection: close" makes the server end the connection after its answer, which is what
    // read_until_close waits for.
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (token) request += "Authorization: Bearer " + *token + "\r\n";
    request += "\r\n";
    client.send(request);
    const std::string answer = client.read_until_close(std::chrono::seconds(10), 512);
    // In "HTTP/1.1 200 OK" the status is the three characters from index 9. Anything that does not
    // begin like an HTTP/1.1 answer gives 0, which equals no expected status.
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0;
}

TEST(HubMonitoringAccess, MonitorAndAdministrationTokensTheHubsOwnMachineAndConfiguredAddresses) {
    HubRig rig;
    // Each loopback address plays one part: .2 is a plain checkout, .4 a checkout that is also
    // administrative, .3 a monitor. The numbers 998 and 999 exist only as tokens with a role.
    rig.start({.tls = true,
               .token_checkouts = {1},
               .token_roles = {{1, "venda"}, {998, "monitor"}, {999, "administracao"}},
               .compat_clients = {{"127.0.0.2", 2}, {"127.0.0.4", 4}},
               .compat_admin = {"127.0.0.4"},
               .compat_monitors = {"127.0.0.3"}});
    struct Case {
        std::string what, source;
        bool tls;
        std::optional<std::string> token;
        int status;
    };
    const std::vector<Case> cases = {
        {"TLS, no token", "127.0.0.5", true, std::nullopt, 401},
        {"TLS, a wrong token", "127.0.0.5", true, std::string(64, 'a'), 401},
        {"TLS, a checkout's token", "127.0.0.5", true, rig.token(1), 403},
        {"TLS, the monitor token", "127.0.0.5", true, rig.token(998), 200},
        {"TLS, an administration token", "127.0.0.5", true, rig.token(999), 200},
        {"TLS, from the hub's own machine", "127.0.0.1", true, std::nullopt, 200},
        {"plain, a checkout's address", "127.0.0.2", false, std::nullopt, 403},
        {"plain, an administrative checkout's address", "127.0.0.4", false, std::nullopt, 200},
        {"plain, a monitoring address", "127.0.0.3", false, std::nullopt, 200},
        {"plain, from the hub's own machine", "127.0.0.1", false, std::nullopt, 200},
    };
    // The metrics and the status page follow the same access rule, so each case is tried on both
    // paths.
    for (const Case &c : cases)
        for (const char *path : {"/metrics", "/"}) {
            SCOPED_TRACE(c.what + " " + path);
            EXPECT_EQ(status_from(c.source, c.tls ? rig.tls_url() : rig.compat_url(), path, c.token), c.status);
        }
    // A monitoring token reads; it makes no calls.
    HubReply call = HubRig::call(*rig.tls_client(rig.token(998)), "consultarsat", {{"numero_caixa", "998"}});
    EXPECT_EQ(call.status, 403) << call.body;
    // The same refusal for a monitor known by its address instead of a token. The text is checked
    // too, because a 403 alone could also mean an unknown address.
    const RawReply plain = raw_exchange("127.0.0.3", rig.compat_url(),
                                        "POST /hub/v1/consultarsat?numero_caixa=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                        "Connection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(plain.status, 403) << plain.text;
    EXPECT_NE(plain.text.find("o papel monitor"), std::string::npos) << "refused for its role: " << plain.text;
    // A refusal has to happen before the device is involved: neither the reads nor the two refused
    // calls may cause a request to it.
    EXPECT_EQ(rig.sat().request_count(), 0u);
    // This token was accepted several times above, so it has passed through the hub; it must not
    // turn up in the log even so.
    EXPECT_EQ(rig.log().find(rig.token(998)), std::string::npos);
}

// A free port on 127.0.0.1 for a program that cannot take port 0 and say
// which it got; the moment between is too short to lose it in practice.
int free_port() {
    // The zeroed address leaves the port at 0, which asks the kernel to choose one. getsockname
    // then reads the choice, and closing the socket frees the port for the program that is to use
    // it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    ::close(fd);
    // The kernel stores the port in network byte order; callers get it in the machine's own order.
    return ntohs(address.sin_port);
}

// The central Prometheus of docs/monitoring.md: it scrapes the hub over TLS with the
// monitoring token (asking for OpenMetrics, as Prometheus does), loads the
// shipped alert rules and raises the last-contact alert of an old DH_ULTIMA.
TEST(HubPrometheus, AScrapeOverTlsParsesAsOpenMetricsAndRaisesTheLastContactAlert) {
    const std::time_t now = std::time(nullptr);
    // Six days without contact is past the five days in the alert's name, while a certificate good
    // for 400 more days keeps expiry out of the picture, since the test later allows no other
    // alert.
    HubRig rig(
        emu::Options{.device = {.status = {{"DH_ULTIMA", emu::local_format(now - 6 * 86400, "%Y%m%d%H%M%S")},
                                           {"CERT_VENCIMENTO", emu::local_format(now + 400 * 86400, "%Y%m%d")}}}});
    rig.start({.tls = true, .token_checkouts = {1}, .token_roles = {{998, "monitor"}}, .poll_minutes = 10});
    wait_for_metrics(rig, polled);

    const int port = free_port();
    // The configuration names the token by file, and Prometheus resolves such relative paths
    // against the directory of its configuration file, so both are written to the rig's directory.
    write_file(rig.dir() / "monitor.token", rig.token(998));
    write_file(rig.dir() / "prometheus.yml",
               "global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
               "rule_files: ['" ZIDUVE_ALERT_RULES
               "']\n"
               "scrape_configs:\n"
               "  - job_name: ziduve\n"
               "    scheme: https\n"
               "    authorization: {type: Bearer, credentials_file: monitor.token}\n"
               "    tls_config: {ca_file: hub.crt}\n"
               "    static_configs: [{targets: ['" +
                   rig.tls_url().substr(8) + "'], labels: {loja: teste}}]\n");
    // Standard output and error share this file. The parent closes its own descriptor after the
    // spawn, and wait_for prints the file when a condition is not met in time.
    const int log_fd = ::open((rig.dir() / "prometheus.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const pid_t prometheus = spawn_program({"prometheus", "--config.file=prometheus.yml", "--storage.tsdb.path=tsdb",
                                            "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                                           rig.dir(), log_fd, log_fd);
    ::close(log_fd);
    if (prometheus < 0) GTEST_SKIP() << "prometheus is not installed (scripts/install-deps.sh)";
    // Stopped however the test ends.
    struct Stop {
        pid_t pid;
        ~Stop() {
            // The normal end of the test sets pid to -1 once it takes over the stopping itself.
            // Without this check a process already waited for would be signalled again, and its
            // number could by then belong to another.
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            // Waiting after the kill collects the child, so that no zombie is left and the process
            // is gone before the rig's directory is torn down.
            wait_exit(pid);
        }
    } stop_prometheus{prometheus};

    httplib::Client api("127.0.0.1", port);
    api.set_connection_timeout(2);
    // While Prometheus is still starting, requests fail and give a null value. Parsing with
    // exceptions turned off makes a broken body a discarded value, so wait_for sees both as "not
    // yet" and tries again.
    auto query = [&](const std::string &path) {
        httplib::Result r = api.Get(path);
        return r && r->status == 200 ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
    };
    // Waits until what the API answers at path satisfies the condition.
    auto wait_for = [&](const std::string &path, const std::function<bool(const nlohmann::json &)> &condition) {
        nlohmann::json last;
        for (const auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(100ms)) {
            last = query(path);
            // Indexing a missing "data" gives null, so conditions must test with contains() before
            // they read a key; on null that is simply false.
            if (last.is_object() && condition(last["data"])) return last["data"];
        }
        // The failure is recorded here and null is returned, so callers test the type first and do
        // not report the same thing twice.
        ADD_FAILURE() << path << " never showed it: " << last.dump() << "\n" << read_file(rig.dir() / "prometheus.log");
        return nlohmann::json();
    };
    // Health stays "unknown" until the first scrape has finished. The wait ends on either outcome,
    // so that a failed scrape shows its lastError below at once instead of running out the 30
    // seconds.
    const nlohmann::json targets = wait_for("/api/v1/targets", [](const nlohmann::json &d) {
        return d.contains("activeTargets") && !d["activeTargets"].empty() &&
               d["activeTargets"][0].value("health", "unknown") != "unknown";
    });
    if (!targets.is_null()) {
        // The defaults "" and "?" are chosen to differ from the expected values, so a missing
        // field fails as well.
        EXPECT_EQ(targets["activeTargets"][0].value("health", ""), "up") << targets.dump();
        EXPECT_EQ(targets["activeTargets"][0].value("lastError", "?"), "") << targets.dump();
    }
    // OpenMetrics names a counter's family without "_total" and has an info type.
    const nlohmann::json metadata = wait_for(
        "/api/v1/metadata", [](const nlohmann::json &d) { return d.is_object() && d.contains("ziduve_hub_calls"); });
    if (metadata.is_object()) {
        EXPECT_EQ(metadata["ziduve_hub_calls"][0].value("type", ""), "counter");
        ASSERT_TRUE(metadata.contains("ziduve_sat")) << metadata.dump();
        EXPECT_EQ(metadata["ziduve_sat"][0].value("type", ""), "info");
    }
    // An alert that is still pending does not end the wait; it must have reached the firing state.
    const nlohmann::json alerts = wait_for("/api/v1/alerts", [](const nlohmann::json &d) {
        if (!d.contains("alerts")) return false;
        for (const auto &a : d["alerts"])
            if (a["labels"].value("alertname", "") == "ZiduveSatSemContatoSefaz5Dias" &&
                a.value("state", "") == "firing")
                return true;
        return false;
    });
    // If the wait failed, the loop runs over an empty array. Otherwise it looks at every active
    // alert, in whatever state, so an unrelated one that is merely pending also fails the test.
    for (const auto &a : alerts.is_object() ? alerts["alerts"] : nlohmann::json::array()) {
        EXPECT_EQ(a["labels"].value("alertname", ""), "ZiduveSatSemContatoSefaz5Dias")
            << "only this alert applies: " << a;
        EXPECT_EQ(a["labels"].value("loja", ""), "teste");
    }
    ::kill(prometheus, SIGTERM);
    // The guard is disarmed before the process is waited for, as its number is no longer ours
    // afterwards. The wait then checks that Prometheus ended in order after SIGTERM.
    stop_prometheus.pid = -1;
    EXPECT_EQ(wait_exit(prometheus), 0);
}

TEST(HubMonitoringSettings, BadRolesIntervalsAndMonitoringAddressesAreRefusedByName) {
    HubRig rig;
    const std::string hash(64, 'a');
    // A fragment without the outer braces: the cases below wrap it and add one faulty section, so
    // that the rest of their configuration is valid.
    const std::string compat = R"("compat": {"clientes": {"127.0.0.1": 1}})";
    // Each pair is a configuration and the name its error must contain. The faults are an unknown
    // role, a token without its hash, a host name for an address, a checkout's address listed as a
    // monitor, and intervals that are negative, too small, text or misspelt. An interval of 0.01
    // is accepted in the polling test; 0.001 is refused here.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"tls": {"certificado": "c", "chave": "k"}, "tokens": {"1": {"sha256": ")" + hash +
             R"(", "papel": "gerente"}}})",
         "tokens.1.papel"},
        {R"({"tls": {"certificado": "c", "chave": "k"}, "tokens": {"1": {"papel": "monitor"}}})", "sha256"},
        {R"({"compat": {"clientes": {"127.0.0.1": 1}, "monitores": ["monitor.loja"]}})", "compat.monitores"},
        {R"({"compat": {"clientes": {"127.0.0.1": 1}, "monitores": ["127.0.0.1"]}})", "compat.administracao"},
        {"{" + compat + R"(, "saude": {"intervalo_minutos": -1}})", "saude.intervalo_minutos"},
        {"{" + compat + R"(, "saude": {"intervalo_minutos": 0.001}})", "saude.intervalo_minutos"},
        {"{" + compat + R"(, "saude": {"intervalo_minutos": "10"}})", "saude.intervalo_minutos"},
        {"{" + compat + R"(, "saude": {"intervalo": 10}})", "intervalo"},
    };
    for (const auto &[config, message] : cases) {
        SCOPED_TRACE(config);
        // Each case overwrites the same file, so the hub sees one faulty setting at a time.
        write_file(rig.dir() / "hub.json", config);
        ProgramRun run = rig.run_hub({"--config", "hub.json"});
        // The hub must give up with status 2 instead of starting with a default in place of the
        // bad value.
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    }
}

// What a person reads on the page: the text of the DOM, without its tags,
// styles and scripts, its spaces run together.
std::string readable_text(const std::string &dom) {
    std::string text;
    for (std::size_t i = 0; i < dom.size();) {
        if (dom[i] == '<') {
            for (const char *hidden : {"style", "script"})
                if (dom.compare(i + 1, std::strlen(hidden), hidden) == 0) {
                    // Jumps to the closing tag, which the code below then removes like any other.
                    // A style or script that is not closed hides the rest of the document.
                    const std::size_t end = dom.find(std::string("</") + hidden, i);
                    i = end == std::string::npos ? dom.size() : end;
                }
            const std::size_t close = dom.find('>', i);
            i = close == std::string::npos ? dom.size() : close + 1;
            // A tag counts as a space, or neighbouring cells would run into one word:
            // "<td>3</td><td>OK</td>" has to read as "3 OK".
            text += ' ';
            continue;
        }
        text += dom[i++];
    }
    // &amp; comes last: decoded first, "&amp;lt;" would turn into "&lt;" and then into "<", though
    // the page shows "&lt;".
    for (const auto &[entity, c] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}, {"&amp;", "&"}})
        for (std::size_t at; (at = text.find(entity)) != std::string::npos;) text.replace(at, entity.size(), c);
    std::string out;
    for (const char c : text) {
        // The cast is needed because the page has accented letters: their UTF-8 bytes can be
        // negative as char, and isspace is undefined for such values.
        const bool space = std::isspace(static_cast<unsigned char>(c));
        // Leading spaces are dropped and a run becomes one space, so tests can look for phrases
        // without knowing the markup between the words.
        if (space && (out.empty() || out.back() == ' ')) continue;
        out += space ? ' ' : c;
    }
    return out;
}

// The page as headless Chromium shows it; nullopt when Chromium cannot
// start. dom, when given, receives the document as the browser holds it.
std::optional<std::string> browser_text(const HubRig &rig, const std::string &url, std::string *why,
                                        std::string *dom = nullptr) {
    if (std::string unavailable = chromium_unavailable(rig.dir()); !unavailable.empty()) {
        *why = unavailable;
        return std::nullopt;
    }
    std::vector<std::string> load = headless_chromium(rig.dir(), "390,844", "--dump-dom");
    load.push_back(url);
    const ProgramRun page = ziduve::test::run_program(load, rig.dir(), {}, "chromium");
    // A bad exit status is recorded without stopping, and whatever was printed is still returned,
    // so the caller's own checks show what the page held.
    EXPECT_EQ(page.status, 0) << page.err;
    if (dom) *dom = page.out;
    return readable_text(page.out);
}

TEST(HubStatusPage, AHeadlessBrowserShowsTheStateTheCheckoutsAndTheLastContactWarning) {
    const std::time_t now = std::time(nullptr);
    struct Case {
        std::string what, last_contact;
        std::vector<std::string> shown, not_shown;
    };
    // The extra 600 seconds put the contact safely past six full days, so that small differences
    // between clocks cannot make the page say 5. Each case also names what must be absent: the
    // warning in one, the all-clear in the other.
    const std::vector<Case> cases = {
        {"recent contact", emu::local_format(now - 3600, "%Y%m%d%H%M%S"), {"Nenhum aviso."}, {"sem comunicação"}},
        {"six days without contact",
         emu::local_format(now - 6 * 86400 - 600, "%Y%m%d%H%M%S"),
         {"O SAT está sem comunicação com a SEFAZ há 6 dias",
          "O que fazer: Verifique o cabo de rede e a internet do SAT. Com 10 dias sem comunicação o SAT se bloqueia"},
         {"Nenhum aviso."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The device's status is fixed when the rig is built, so each case gets its own hub and
        // emulator.
        HubRig rig(
            emu::Options{.device = {.status = {{"DH_ULTIMA", c.last_contact},
                                               {"CERT_VENCIMENTO", emu::local_format(now + 400 * 86400, "%Y%m%d")}}}});
        rig.start({.tls = false, .compat_clients = {{"127.0.0.1", 3}}, .poll_minutes = 10});
        // The sale puts checkout 3 in the page's table; without it there would be no row to look
        // for below.
        ASSERT_EQ(code_of(rig.call_as(3, "enviardadosvenda", {{"dados_venda", sale_document()}}).retorno()), "06000");
        wait_for_metrics(rig, polled);

        std::string why;
        const std::optional<std::string> text = browser_text(rig, rig.compat_url() + "/", &why);
        if (!text) GTEST_SKIP() << why;
        // These phrases cross cell borders, so they also fix the order of the columns: checkout,
        // last call, result.
        for (const std::string &s : std::vector<std::string>{
                 "SAT da loja", "Em operação", "Última consulta ao SAT: ", "Chamadas na fila do SAT: 0",
                 "Caixa Última chamada Resultado Hora", "3 enviardadosvenda OK (06000)"})
            EXPECT_NE(text->find(s), std::string::npos) << s << "\n" << *text;
        for (const std::string &s : c.shown) EXPECT_NE(text->find(s), std::string::npos) << s << "\n" << *text;
        for (const std::string &s : c.not_shown) EXPECT_EQ(text->find(s), std::string::npos) << s << "\n" << *text;
    }
}

// The headline takes the state of the worst check: green with nothing to
// warn of, red as soon as the device stops answering, without waiting for
// the poll interval: a checkout's call that found the device silent brings
// the next poll forward, and the page says when it was.
TEST(HubStatusPage, TheHeadlineTurnsRedWithinOnePollOfTheDeviceStopping) {
    const std::time_t now = std::time(nullptr);
    HubRig rig(emu::Options{.device = {.status = {{"DH_ULTIMA", emu::local_format(now - 3600, "%Y%m%d%H%M%S")}}}});
    // With an hour between polls, a second poll during the test can only come from the failed
    // call, which is exactly what is to be shown.
    rig.start({.tls = false, .compat_clients = {{"127.0.0.1", 3}}, .poll_minutes = 60});
    wait_for_metrics(rig, polled);
    std::string why, dom;
    std::optional<std::string> text = browser_text(rig, rig.compat_url() + "/", &why, &dom);
    if (!text) GTEST_SKIP() << why;
    // The colour is carried by a class, which readable_text removes, so it is looked for in the
    // raw DOM.
    EXPECT_NE(dom.find("class=\"estado ok\""), std::string::npos) << dom;
    EXPECT_NE(text->find("Em operação Última consulta ao SAT: "), std::string::npos) << *text;
    EXPECT_NE(text->find("(há menos de 1 min), o SAT respondeu"), std::string::npos) << *text;
    EXPECT_NE(text->find("Nenhum aviso."), std::string::npos) << *text;

    rig.sat().unplug();
    // A call that gets nothing from the device has no return code. It is also the event that
    // brings the next poll forward.
    EXPECT_EQ(code_of(rig.call_as(3, "consultarsat").retorno()), "") << "the device answered";
    // An unanswered poll counts in this total too, so reaching 2 means that the hub has tried the
    // silent device again and the page can be loaded.
    wait_for_metrics(rig, [](const std::string &t) { return sample(t, "ziduve_sat_polls_total").value_or(0) >= 2; });
    text = browser_text(rig, rig.compat_url() + "/", &why, &dom);
    ASSERT_TRUE(text) << why;
    EXPECT_NE(dom.find("class=\"estado ruim\""), std::string::npos) << dom;
    // The urgent warning is the unanswered poll and the other is the checkout's failed call; the
    // headline counts the two separately.
    EXPECT_NE(text->find("Sem resposta do SAT — 1 aviso urgente e 1 aviso abaixo Última consulta ao SAT: "),
              std::string::npos)
        << *text;
    EXPECT_NE(text->find("(há menos de 1 min), sem resposta de status"), std::string::npos) << *text;
    // The urgent warning first.
    EXPECT_LT(text->find("O SAT não respondeu à última consulta do hub."), text->find("chamadas dos caixas falharam"))
        << *text;
}

}  // namespace
}  // namespace ziduve::test
