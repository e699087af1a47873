// A running ziduve-hub for tests: the real program in a scratch folder, in
// front of the device emulator on a pseudo-terminal, spoken to over real
// HTTP and TLS on loopback (ephemeral ports).
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator.h"
#include "fields.h"
#include "process.h"
#include "scratch_dir.h"
#include "test_constants.h"

namespace ziduve::test {

inline constexpr const char *HUB_CODE = "codigo-do-hub-1";

struct HubSetup {
    bool tls = true;
    std::vector<int> token_checkouts{1, 2};  // each gets a fresh token
    // The role of a checkout's token: "administracao" unless given here; ""
    // writes the plain hash, which gives the hub's default role. A checkout
    // named here gets a token too.
    std::map<int, std::string> token_roles{};
    // Plain HTTP for these client addresses (empty: no compatibility mode).
    std::map<std::string, int> compat_clients{};
    std::vector<std::string> compat_admin{};     // of those, the administrative ones
    std::vector<std::string> compat_monitors{};  // addresses that read the monitoring pages only
    int queue_max = 32;
    int queue_wait_seconds = 60;
    std::optional<std::string> journal_file{};
    // The hub's own status query every so many minutes; 0: none, so that
    // the device sees only the tests' calls.
    double poll_minutes = 0;
    // The largest file the hub may write (RLIMIT_FSIZE), for a journal whose
    // writes the kernel refuses; none when not given.
    std::optional<long long> file_size_limit{};
    std::optional<int> header_deadline_seconds{};      // conexoes.cabecalhos_segundos
    std::optional<int> connections_per_address{};      // conexoes.por_endereco
    std::optional<int> connections_max{};              // conexoes.maximo
    std::optional<int> connections_without_request{};  // conexoes.sem_requisicao
    bool rsa_key = false;                              // an RSA certificate in place of the EC one
    std::vector<std::string> env{};                    // NAME=VALUE for the hub's environment
};

// A plain HTTP exchange as bytes, from a chosen loopback address.
struct RawReply {
    int status = 0;    // 0: no HTTP answer
    std::string text;  // all the hub sent
    nlohmann::json body;
};
// A connection from the address `from` (127.0.0.2, ...) to the listener of
// url, blocking; -1 when it cannot be made.
int connect_from(const std::string &from, const std::string &url);
// Sends the bytes and reads until the hub closes the connection (at most 10 s).
RawReply raw_exchange(const std::string &from, const std::string &url, const std::string &bytes);

// A reply of the hub: HTTP status and its JSON body.
struct HubReply {
    int status = 0;  // 0: no HTTP answer at all
    nlohmann::json body;
    std::string retorno() const { return body.value("retorno", std::string()); }
    int session() const { return body.value("numero_sessao", -1); }
    std::string erro() const { return body.value("erro", std::string()); }
};

// "06000" for "123456|06000|...".
std::string code_of(const std::string &reply);

class HubRig {
public:
    explicit HubRig(emu::Options emulator_options = {});
    ~HubRig();

    const std::filesystem::path &dir() const { return scratch_.path(); }
    emu::Emulator &sat() { return *sat_; }

    // Writes the configuration (and a certificate for TLS) and starts the hub.
    // The device's record of requests starts once the hub listens: the
    // hub's own ConsultarSAT at start is left out.
    void start(const HubSetup &setup);
    // Starts the hub with the given arguments only (no configuration file),
    // and waits for its status query at start to reach the device.
    void start_with_arguments(const std::vector<std::string> &arguments, int listeners = 1,
                              const std::vector<std::string> &env = {});
    // SIGTERM; the exit status (128 + signal when killed).
    int stop();
    void kill_hard();  // SIGKILL, and the process reaped
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    std::string tls_url() const { return tls_url_; }
    std::string compat_url() const { return compat_url_; }
    const std::string &token(int checkout) const { return tokens_.at(checkout); }
    std::string certificate() const { return (dir() / "hub.crt").string(); }
    std::string journal_path() const { return journal_path_; }
    std::string log() const;  // what the hub wrote on standard error

    std::unique_ptr<httplib::SSLClient> tls_client(std::optional<std::string> token) const;
    std::unique_ptr<httplib::ClientImpl> compat_client() const;

    // POST /hub/v1/{method} with the fields, form-encoded.
    static HubReply call(httplib::ClientImpl &client, const std::string &method, const httplib::Params &fields);
    HubReply call_as(int checkout, const std::string &method, httplib::Params fields = {}) const;

    // The command-line tool, run in the rig's folder with these extra
    // environment variables (none of the caller's ZIDUVE_ ones).
    ProgramRun run_cli(const std::vector<std::string> &arguments, const std::vector<std::string> &env = {}) const;
    // The hub program to its end (for settings it refuses), likewise.
    ProgramRun run_hub(const std::vector<std::string> &arguments, const std::vector<std::string> &env = {}) const;

private:
    ProgramRun run_program(const std::string &program, const std::vector<std::string> &arguments,
                           const std::vector<std::string> &env) const;
    // Starts the hub and waits for its listeners; then clears the device's
    // request record, once the hub's status query at start has reached the
    // device when start_poll says one comes. file_size_limit: the largest
    // file the hub may write (RLIMIT_FSIZE).
    void spawn(const std::vector<std::string> &arguments, int listeners, const std::vector<std::string> &env = {},
               bool start_poll = false, std::optional<long long> file_size_limit = std::nullopt);
    void make_certificate(bool rsa);

    ScratchDir scratch_;
    std::unique_ptr<emu::Emulator> sat_;
    std::map<int, std::string> tokens_;
    bool tls_ = true;
    std::string journal_path_;
    std::string tls_url_, compat_url_;
    pid_t pid_ = -1;
};

// A call in the hub's journal, as read back from its file.
struct JournalRow {
    int checkout, session;
    std::string method, state, reply;
};
// The journal's calls in order; with integrity, also what SQLite's
// integrity check says of the file ("ok"). Not while a hub runs on it (it
// holds the file exclusively).
std::vector<JournalRow> journal_rows(const std::string &path, std::string *integrity = nullptr);

// The sale document of examples/.
std::string sale_document();

// The metrics text once it satisfies the condition, read from 127.0.0.1
// over the rig's plain listener when it has one, else over TLS; at most
// 20 s, then a test failure and the last text read.
std::string wait_for_metrics(const HubRig &rig, const std::function<bool(const std::string &)> &condition);

}  // namespace ziduve::test
