#include "hub_fixture.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "process.h"
#include "scratch_dir.h"
#include "ziduve.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace ziduve::bench {

namespace {
BenchHub *running_hub = nullptr;  // cleaned up by fail(), which skips the destructors
}

void fail(const std::string &what) {
    std::fprintf(stderr, "ziduve-hub bench: %s\n", what.c_str());
    if (running_hub != nullptr) running_hub->clean_up();
    std::exit(1);
}

std::string sha256_hex(const std::string &text) {
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

fs::path make_scratch_dir() {
    std::string pattern = "/tmp/zb-XXXXXX";
    if (!mkdtemp(pattern.data())) fail("mkdtemp");
    return pattern;
}

std::string BenchHub::token(int checkout) {
    return "token-de-bancada-" + std::to_string(checkout) + "-0123456789abcdef0123456789abcdef";
}

BenchHub::BenchHub(const HubOptions &options) : dir_(make_scratch_dir()) {
    sat_ = std::make_unique<emu::Emulator>(
        emu::Options{.link = (dir_ / "sat").string(), .device = {.activation_code = ACTIVATION_CODE}});
    sat_->write_ini(dir_);
    std::ofstream(dir_ / "codigo") << ACTIVATION_CODE << "\n";
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t openssl = test::spawn_program(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         "hub.key", "-out", "hub.crt", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
         "subjectAltName=IP:127.0.0.1"},
        dir_, null_fd, null_fd);
    if (test::wait_exit(openssl) != 0) fail("openssl req");
    nlohmann::json tokens = nlohmann::json::object(), clients = nlohmann::json::object();
    for (int n = 1; n <= options.checkouts; ++n) {
        tokens[std::to_string(n)] = sha256_hex(token(n));
        clients["127.0.0." + std::to_string(n)] = n;
    }
    nlohmann::json config = {{"escuta", "127.0.0.1:0"},
                             {"tls", {{"certificado", "hub.crt"}, {"chave", "hub.key"}}},
                             {"tokens", tokens},
                             {"compat", {{"escuta", "127.0.0.1:0"}, {"clientes", clients}}},
                             {"codigo_ativacao_arquivo", "codigo"},
                             {"saude", {{"intervalo_minutos", 0}}}};
    std::string journal = options.journal;
    if (journal.empty()) {
        std::string pattern = (fs::current_path() / "zhl-XXXXXX").string();
        if (!mkdtemp(pattern.data())) fail("mkdtemp in the working folder");
        journal_dir_ = pattern;
        journal = (journal_dir_ / "diario.db").string();
    }
    config["diario"] = {{"arquivo", journal}};
    std::ofstream(dir_ / "hub.json") << config.dump();

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) fail("pipe");
    const std::vector<std::string> command{ZIDUVE_HUB_PATH, "--config", "hub.json"};
    // What the hub logs stays beside it while it runs (one line per call).
    const int log_fd = open((dir_ / "hub.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    hub_pid_ = test::spawn_program(command, dir_, out[1], log_fd);
    close(log_fd);
    close(out[1]);
    close(null_fd);
    std::string printed, tls_url, plain_url;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while ((tls_url.empty() || plain_url.empty()) && Clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char chunk[256];
        const ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        printed.append(chunk, static_cast<std::size_t>(n));
        std::istringstream lines(printed);
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find("escutando ");
            if (at == std::string::npos) continue;
            (line.find("https://") != std::string::npos ? tls_url : plain_url) = line.substr(at + 10);
        }
    }
    close(out[0]);
    if (tls_url.empty() || plain_url.empty()) {
        kill(hub_pid_, SIGTERM);
        test::wait_exit(hub_pid_);
        fail("the hub did not start");
    }
    running_hub = this;
    tls_port_ = std::stoi(tls_url.substr(tls_url.rfind(':') + 1));
    plain_port_ = std::stoi(plain_url.substr(plain_url.rfind(':') + 1));
}

BenchHub::~BenchHub() { clean_up(); }

void BenchHub::clean_up() {
    stop();
    running_hub = nullptr;
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    if (!journal_dir_.empty()) fs::remove_all(journal_dir_, ignored);
}

void BenchHub::stop() {
    if (hub_pid_ < 0) return;
    if (perf_pid_ > 0) stop_sync_count();
    kill(hub_pid_, SIGTERM);
    test::wait_exit(hub_pid_);
    hub_pid_ = -1;
}

long BenchHub::resident_kib() const {
    std::ifstream status("/proc/" + std::to_string(hub_pid_) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

namespace {

std::size_t entries_of(const std::string &folder, const std::string &text) {
    std::size_t n = 0;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(folder, error)) {
        std::error_code ignored;
        n += fs::read_symlink(entry.path(), ignored).string().find(text) != std::string::npos;
    }
    return n;
}

}  // namespace

void BenchHub::start_sync_count() {
    const std::string out = (dir_ / "syncs.csv").string();
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    perf_pid_ = test::spawn_program(
        {"perf", "stat", "-x", ",", "-o", out, "-e", "syscalls:sys_enter_fsync,syscalls:sys_enter_fdatasync", "-p",
         std::to_string(hub_pid_)},
        dir_, null_fd, null_fd);
    close(null_fd);
    if (perf_pid_ < 0) return;
    // Counting has begun once perf holds its two events for each of the
    // hub's threads (the hub starts none while it serves).
    const std::string task = "/proc/" + std::to_string(hub_pid_) + "/task";
    std::size_t threads = 0;
    for ([[maybe_unused]] const auto &t : fs::directory_iterator(task)) ++threads;
    const std::string perf_fds = "/proc/" + std::to_string(perf_pid_) + "/fd";
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (entries_of(perf_fds, "perf_event") < 2 * threads) {
        if (Clock::now() > deadline || waitpid(perf_pid_, nullptr, WNOHANG) != 0) {
            kill(perf_pid_, SIGKILL);
            waitpid(perf_pid_, nullptr, 0);
            perf_pid_ = -1;
            return;
        }
        pollfd none{-1, 0, 0};
        poll(&none, 1, 5);
    }
}

long BenchHub::stop_sync_count() {
    if (perf_pid_ < 0) return -1;
    kill(perf_pid_, SIGINT);
    test::wait_exit(perf_pid_);
    perf_pid_ = -1;
    std::ifstream csv(dir_ / "syncs.csv");
    long n = 0;
    bool counted = false;
    for (std::string line; std::getline(csv, line);) {
        if (line.find("syscalls:sys_enter_") == std::string::npos) continue;
        n += std::atol(line.c_str());
        counted = line[0] >= '0' && line[0] <= '9';
    }
    return counted ? n : -1;
}

// ---- the library directly -------------------------------------------------------

namespace {
decltype(&ConsultarSAT) consultar_sat_fn;
decltype(&ConsultarStatusOperacional) status_fn;
decltype(&EnviarDadosVenda) venda_fn;
decltype(&GeraNumeroSessao) sessao_fn;
}  // namespace

DirectLibrary::DirectLibrary() : dir_(make_scratch_dir()) {
    sat_ = std::make_unique<emu::Emulator>(
        emu::Options{.link = (dir_ / "sat").string(), .device = {.activation_code = ACTIVATION_CODE}});
    sat_->write_ini(dir_);
    const fs::path previous = fs::current_path();
    fs::current_path(dir_);  // the library reads vezivevi.ini from here when loaded
    library_ = dlopen(ZIDUVE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    fs::current_path(previous);
    if (library_ == nullptr) fail("dlopen");
    consultar_sat_fn = reinterpret_cast<decltype(&ConsultarSAT)>(dlsym(library_, "ConsultarSAT"));
    status_fn = reinterpret_cast<decltype(&ConsultarStatusOperacional)>(dlsym(library_, "ConsultarStatusOperacional"));
    venda_fn = reinterpret_cast<decltype(&EnviarDadosVenda)>(dlsym(library_, "EnviarDadosVenda"));
    sessao_fn = reinterpret_cast<decltype(&GeraNumeroSessao)>(dlsym(library_, "GeraNumeroSessao"));
    if (!consultar_sat_fn || !status_fn || !venda_fn || !sessao_fn) fail("dlsym");
}

DirectLibrary::~DirectLibrary() {
    dlclose(library_);
    sat_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

std::string DirectLibrary::consultar_sat() { return consultar_sat_fn(sessao_fn()); }
std::string DirectLibrary::consultar_status_operacional() { return status_fn(sessao_fn(), ACTIVATION_CODE); }
std::string DirectLibrary::enviar_dados_venda(const std::string &sale) {
    return venda_fn(sessao_fn(), ACTIVATION_CODE, sale.c_str());
}

}  // namespace ziduve::bench
