/*
 * Runs a real hub process against an emulated device, and lets the tests call it, stop or kill it
 * and read what it left on disk. The constructor prepares the emulator and the activation code
 * file in a scratch directory; start and start_with_arguments both end in spawn, which waits until
 * the hub has printed the URLs of its listeners. The clients take their address from those URLs,
 * so a start must have succeeded before one is made. pid_ is above zero while a hub is held; stop
 * and kill_hard put it back to -1, after which another hub can start in the same directory.
 */
#include "hub_rig.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "config.h"
#include "raw_client.h"

namespace ziduve::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Digested here rather than by the hub's own function: the settings must
// hold the plain SHA-256 that an administrator computes.
std::string sha256_hex(const std::string &text) {
    // 32 bytes is the length of a SHA-256 digest, so EVP_Digest fills the array exactly.
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    return hub::to_hex(digest, size);
}

std::pair<std::string, int> host_port(const std::string &url) {
    const std::size_t scheme = url.find("://");
    const std::size_t colon = url.rfind(':');
    return {url.substr(scheme + 3, colon - scheme - 3), std::stoi(url.substr(colon + 1))};
}

}  // namespace

// Fields count from 0 and the session number is the first, so "006101|08000|" gives "08000".
std::string code_of(const std::string &reply) { return field_of(reply, 1); }

// Returns the calls in the order of their ids. Failures are reported to the running test and not
// thrown, so a caller may get an empty list along with the failure. integrity may be null, which
// skips the check.
std::vector<JournalRow> journal_rows(const std::string &path, std::string *integrity) {
    sqlite3 *db = nullptr;
    std::vector<JournalRow> rows;
    // Read-write: the log a killed hub left is replayed into the file.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open the journal";
        // SQLite usually hands out a connection even when the open fails, and it has to be closed
        // all the same.
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt *s = nullptr;
    // SQLite answers "ok" for a sound file, otherwise a description of the damage, of which only
    // the first row is kept. Without a row *integrity stays as the caller set it.
    if (integrity) {
        sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr);
        if (sqlite3_step(s) == SQLITE_ROW) *integrity = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
    }
    if (sqlite3_prepare_v2(db, "SELECT caixa, sessao, metodo, estado, COALESCE(resposta, '') FROM chamadas ORDER BY id",
                           -1, &s, nullptr) != SQLITE_OK)
        ADD_FAILURE() << "cannot read the journal (a running hub holds it): " << sqlite3_errmsg(db);
    // If the prepare failed, s is null: the step returns an error and no row, and finalizing null
    // does nothing, so the path to the close is the same.
    while (sqlite3_step(s) == SQLITE_ROW)
        rows.push_back({sqlite3_column_int(s, 0), sqlite3_column_int(s, 1),
                        reinterpret_cast<const char *>(sqlite3_column_text(s, 2)),
                        reinterpret_cast<const char *>(sqlite3_column_text(s, 3)),
                        reinterpret_cast<const char *>(sqlite3_column_text(s, 4))});
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
}

// The source address matters on the compat listener, whose settings map client addresses to
// checkouts.
int connect_from(const std::string &from, const std::string &url) {
    auto [host, port] = host_port(url);
    return connect_loopback(from, host, port);
}

RawReply raw_exchange(const std::string &from, const std::string &url, const std::string &bytes) {
    RawReply reply;
    auto [host, port] = host_port(url);
    RawClient client(from, host, port);
    if (!client.connected()) {
        ADD_FAILURE() << "no connection from " << from << " to " << url;
        return reply;
    }
    client.send(bytes);  // the hub may answer and close before the whole body
    reply.text = client.read_until_close(std::chrono::seconds(10));
    // In "HTTP/1.1 200 OK" the version takes positions 0 to 7 and a space 8, so the three digits
    // start at 9. A reply cut short before them leaves the status at its default.
    if (reply.text.rfind("HTTP/1.", 0) == 0 && reply.text.size() > 12)
        reply.status = std::stoi(reply.text.substr(9, 3));
    const std::size_t end = reply.text.find("\r\n\r\n");
    // Skips the four characters of the blank line. With exceptions off, a body that is not JSON
    // becomes a discarded value.
    if (end != std::string::npos) reply.body = json::parse(reply.text.substr(end + 4), nullptr, false);
    return reply;
}

std::string sale_document() { return read_file(ZIDUVE_EXAMPLES_DIR "/cfe-venda.xml"); }

HubRig::HubRig(emu::Options emulator_options) {
    // A write to a hub that has just been killed must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    emulator_options.link = (dir() / "sat").string();
    // A code chosen by the test stays in the device, while the file written below holds HUB_CODE
    // in either case; a different code therefore makes the two disagree.
    if (!emulator_options.device.activation_code) emulator_options.device.activation_code = HUB_CODE;
    sat_ = std::make_unique<emu::Emulator>(std::move(emulator_options));
    sat_->write_ini(dir());
    write_file(scratch_.file("codigo-ativacao"), std::string(HUB_CODE) + "\n");
}

// The body runs before the members are destroyed, so the hub is dead and reaped before its
// emulator goes away.
HubRig::~HubRig() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// A certificate already in the directory is kept, so a later start in the same rig uses the first
// one whatever rsa says.
void HubRig::make_certificate(bool rsa) {
    if (fs::exists(dir() / "hub.crt")) return;
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"};
    if (rsa) key = {"-newkey", "rsa:2048"};
    std::vector<std::string> args{"openssl", "req", "-x509"};
    args.insert(args.end(), key.begin(), key.end());
    // The clients connect by IP address and verify the certificate, so the address must be among
    // its subject alternative names.
    args.insert(args.end(), {"-nodes", "-keyout", "hub.key", "-out", "hub.crt", "-days", "2", "-subj", "/CN=127.0.0.1",
                             "-addext", "subjectAltName=IP:127.0.0.1"});
    pid_t pid = spawn_program(args, dir(), null_fd, null_fd);
    ::close(null_fd);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(wait_exit(pid), 0) << "openssl req failed";
}

// Writes hub.json from the setup and starts the hub on it. File names in the settings are relative
// to the scratch directory, where the hub runs.
void HubRig::start(const HubSetup &setup) {
    json config = json::object();
    tls_ = setup.tls;
    if (setup.tls) {
        make_certificate(setup.rsa_key);
        // Port 0 lets the system pick a free one; spawn learns which from the hub's output.
        config["escuta"] = "127.0.0.1:0";
        config["tls"] = {{"certificado", "hub.crt"}, {"chave", "hub.key"}};
        json tokens = json::object();
        // The union of both lists: a checkout named in each still gets one token.
        std::set<int> checkouts(setup.token_checkouts.begin(), setup.token_checkouts.end());
        for (const auto &[checkout, role] : setup.token_roles) checkouts.insert(checkout);
        for (int checkout : checkouts) {
            // Tokens outlive a hub, so one started again accepts those handed out before. The
            // settings get the digest only; call_as needs the plain text kept here.
            if (!tokens_.count(checkout)) tokens_[checkout] = hub::new_token();
            auto role = setup.token_roles.find(checkout);
            // A checkout without an entry in token_roles gets "administracao"; an entry with an
            // empty role gives the bare digest with no role at all. With checkouts {1} and roles
            // {2: ""}, 1 becomes an object with both keys and 2 a plain string.
            const std::string papel = role == setup.token_roles.end() ? "administracao" : role->second;
            if (papel.empty()) tokens[std::to_string(checkout)] = sha256_hex(tokens_[checkout]);
            else tokens[std::to_string(checkout)] = {{"sha256", sha256_hex(tokens_[checkout])}, {"papel", papel}};
        }
        config["tokens"] = tokens;
    }
    if (!setup.compat_clients.empty()) {
        json clients = json::object();
        for (const auto &[address, checkout] : setup.compat_clients) clients[address] = checkout;
        config["compat"] = {{"escuta", "127.0.0.1:0"}, {"clientes", clients}};
        if (!setup.compat_admin.empty()) config["compat"]["administracao"] = setup.compat_admin;
        if (!setup.compat_monitors.empty()) config["compat"]["monitores"] = setup.compat_monitors;
    }
    config["saude"] = {{"intervalo_minutos", setup.poll_minutes}};
    journal_path_ = setup.journal_file.value_or((dir() / "diario.db").string());
    config["codigo_ativacao_arquivo"] = "codigo-ativacao";
    config["diario"] = {{"arquivo", journal_path_}};
    config["fila"] = {{"maximo", setup.queue_max}, {"espera_segundos", setup.queue_wait_seconds}};
    // Only the limits that a test sets are written, and the section is left out when there are
    // none, so the hub's own defaults hold for the rest.
    json connections = json::object();
    if (setup.header_deadline_seconds) connections["cabecalhos_segundos"] = *setup.header_deadline_seconds;
    if (setup.connections_per_address) connections["por_endereco"] = *setup.connections_per_address;
    if (setup.connections_max) connections["maximo"] = *setup.connections_max;
    if (setup.connections_without_request) connections["sem_requisicao"] = *setup.connections_without_request;
    if (!connections.empty()) config["conexoes"] = connections;
    write_file(scratch_.file("hub.json"), config.dump(2));
    // The count must match the lines the hub will print: TLS together with compat clients makes 2.
    spawn({"--config", "hub.json"}, (setup.tls ? 1 : 0) + (setup.compat_clients.empty() ? 0 : 1), setup.env, false,
          setup.file_size_limit);
}

// tls_ is false here, so call_as goes through the compat client. listeners has to be the number
// that the arguments open: with a higher one spawn waits and then fails.
void HubRig::start_with_arguments(const std::vector<std::string> &arguments, int listeners,
                                  const std::vector<std::string> &env) {
    journal_path_ = (dir() / "ziduve-hub.db").string();
    tls_ = false;
    // Without settings the hub polls the device's status, the first time at start.
    spawn(arguments, listeners, env, true);
}

void HubRig::spawn(const std::vector<std::string> &arguments, int listeners, const std::vector<std::string> &env,
                   bool start_poll, std::optional<long long> file_size_limit) {
    ASSERT_LT(pid_, 0) << "the hub is running already";
    int pipefd[2];
    ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    // Opened for appending, so log() shows the output of every hub this rig has started, oldest
    // first.
    const int err_fd = ::open(scratch_.file("hub.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::vector<std::string> argv;
    // prlimit sets the limit on itself and becomes the hub (same process).
    if (file_size_limit) argv = {"prlimit", "--fsize=" + std::to_string(*file_size_limit), "--"};
    argv.push_back(ZIDUVE_HUB_PATH);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The parent's copy of the write end is closed right after: while it stayed open, a hub that
    // died at start would not bring the end of file that ends the loop below early.
    pid_ = spawn_program(argv, dir(), pipefd[1], err_fd, env);
    ::close(pipefd[1]);
    ::close(err_fd);
    ASSERT_GT(pid_, 0);

    // "ziduve-hub: escutando https://127.0.0.1:PORT", one line per listener.
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int seen = 0;
    tls_url_.clear();
    compat_url_.clear();
    while (seen < listeners && std::chrono::steady_clock::now() < deadline) {
        pollfd p{pipefd[0], POLLIN, 0};
        // Short waits keep the deadline checked even when the hub prints nothing.
        if (::poll(&p, 1, 100) <= 0) continue;
        char chunk[256];
        const ssize_t n = ::read(pipefd[0], chunk, sizeof chunk);
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
        // A read may end in the middle of a line, so the whole output is scanned afresh each time
        // and the count starts again from zero.
        seen = 0;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find("escutando ");
            if (at == std::string::npos || lines.eof()) continue;
            // "escutando " is 10 characters long. A URL with https is the TLS listener's, any
            // other the compat one's.
            const std::string url = line.substr(at + 10);
            (url.rfind("https://", 0) == 0 ? tls_url_ : compat_url_) = url;
            ++seen;
        }
    }
    ::close(pipefd[0]);
    ASSERT_EQ(seen, listeners) << "the hub printed: " << out << "\nlog:\n" << log();
    // Without this wait the poll could arrive after the list is cleared and be counted among a
    // test's own requests.
    if (start_poll) {
        // ConsultarSAT before the hub listens, then the first poll.
        const auto poll = sat_->wait_for_request(2, std::chrono::seconds(20));
        ASSERT_TRUE(poll) << "no status query at start";
        ASSERT_EQ(poll->command, "ConsultarStatusOperacional");
    }
    // Then the device sees the tests' calls only.
    sat_->clear_requests();
}

// Asks the hub to end by itself and returns its exit status, or -1 when none is running.
int HubRig::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    const int status = wait_exit(pid_);
    pid_ = -1;
    return status;
}

// The hub gets no chance to finish anything. Waiting for the process makes sure that it is gone,
// and its hold on the journal with it, before the caller reads the file or starts another.
void HubRig::kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

ProgramRun HubRig::run_cli(const std::vector<std::string> &arguments, const std::vector<std::string> &env) const {
    return run_program(ZIDUVE_CLI_PATH, arguments, env);
}

ProgramRun HubRig::run_hub(const std::vector<std::string> &arguments, const std::vector<std::string> &env) const {
    return run_program(ZIDUVE_HUB_PATH, arguments, env);
}

// Runs in the scratch directory, beside the hub's files, and leaves pid_ alone.
ProgramRun HubRig::run_program(const std::string &program, const std::vector<std::string> &arguments,
                               const std::vector<std::string> &env) const {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Qualified, since the plain name would find this member function.
    return ziduve::test::run_program(argv, dir(), env, "cli");
}

std::string HubRig::log() const { return read_file(scratch_.file("hub.log")); }

// Without a token the client sends no authorization. The hub's certificate is checked, so a wrong
// one makes the request fail.
std::unique_ptr<httplib::SSLClient> HubRig::tls_client(std::optional<std::string> token) const {
    auto [host, port] = host_port(tls_url_);
    auto client = std::make_unique<httplib::SSLClient>(host, port);
    client->set_ca_cert_path(certificate().c_str());
    client->enable_server_certificate_verification(true);
    client->set_connection_timeout(10);
    client->set_read_timeout(60);
    if (token) client->set_bearer_token_auth(token->c_str());
    return client;
}

std::unique_ptr<httplib::ClientImpl> HubRig::compat_client() const {
    auto [host, port] = host_port(compat_url_);
    auto client = std::make_unique<httplib::ClientImpl>(host, port);
    client->set_connection_timeout(10);
    client->set_read_timeout(60);
    return client;
}

// When no response came at all, the reply keeps its default status.
HubReply HubRig::call(httplib::ClientImpl &client, const std::string &method, const httplib::Params &fields) {
    HubReply reply;
    httplib::Result result = client.Post(("/hub/v1/" + method).c_str(), fields);
    if (!result) return reply;
    reply.status = result->status;
    reply.body = json::parse(result->body, nullptr, false);
    return reply;
}

HubReply HubRig::call_as(int checkout, const std::string &method, httplib::Params fields) const {
    // httplib::Params is a multimap: a numero_caixa already in fields is kept and this one is
    // added to it.
    fields.emplace("numero_caixa", std::to_string(checkout));
    if (tls_) {
        // at throws for a checkout that no start gave a token. TLS is used whenever it is on, even
        // with a compat listener beside it.
        auto client = tls_client(tokens_.at(checkout));
        return call(*client, method, fields);
    }
    auto client = compat_client();
    return call(*client, method, fields);
}

// Asks about every 10 ms for up to 20 s, so condition runs many times over. Failed requests and
// other statuses are just tried again; on giving up, the test fails and the last text seen is
// returned.
std::string wait_for_metrics(const HubRig &rig, const std::function<bool(const std::string &)> &condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
        httplib::Result r = rig.compat_url().empty() ? rig.tls_client(std::nullopt)->Get("/metrics")
                                                     : rig.compat_client()->Get("/metrics");
        if (r && r->status == 200) {
            text = r->body;
            if (condition(text)) return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the metrics never showed it:\n" << text;
    return text;
}

}  // namespace ziduve::test
