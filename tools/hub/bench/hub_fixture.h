// What the hub's benchmarks share: a running ziduve-hub in a scratch folder
// under /tmp, in front of an emulator of its own, with a TLS listener (a
// token per checkout) and a plain one (checkout N at 127.0.0.N); and the
// library loaded in this process against another emulator, for the direct
// calls the hub is measured against.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "emulator.h"

namespace ziduve::bench {

inline constexpr const char *ACTIVATION_CODE = "codigo-bench-1";

struct HubOptions {
    int checkouts = 1;      // tokens and addresses for checkouts 1..N
    std::string journal{};  // empty: in a fresh folder under the working one (its disk; /tmp may be tmpfs)
};

class BenchHub {
public:
    // Starts the hub and waits for its listeners; exits the program on failure.
    explicit BenchHub(const HubOptions &options);
    ~BenchHub();
    BenchHub(const BenchHub &) = delete;
    BenchHub &operator=(const BenchHub &) = delete;

    int tls_port() const { return tls_port_; }
    int plain_port() const { return plain_port_; }
    static std::string token(int checkout);
    std::filesystem::path certificate() const { return dir_ / "hub.crt"; }
    pid_t pid() const { return hub_pid_; }
    // The hub's resident memory (VmRSS), KiB.
    long resident_kib() const;
    // Counts the hub's fsync and fdatasync calls (perf's system-call
    // tracepoints, which do not slow it) from now until stop_sync_count(),
    // which gives the number; -1 when perf cannot count here.
    void start_sync_count();
    long stop_sync_count();
    void stop();
    // Stops the hub and removes its folders (the destructor's work).
    void clean_up();

private:
    std::filesystem::path dir_;
    std::unique_ptr<emu::Emulator> sat_;
    std::filesystem::path journal_dir_;  // made here, removed at the end
    pid_t hub_pid_ = -1;
    pid_t perf_pid_ = -1;
    int tls_port_ = 0, plain_port_ = 0;
};

// The library in this process, against an emulator of its own.
class DirectLibrary {
public:
    DirectLibrary();
    ~DirectLibrary();
    DirectLibrary(const DirectLibrary &) = delete;
    DirectLibrary &operator=(const DirectLibrary &) = delete;
    // Each call's reply text (the library's own buffer, copied).
    std::string consultar_sat();
    std::string consultar_status_operacional();
    std::string enviar_dados_venda(const std::string &sale);

private:
    std::filesystem::path dir_;
    std::unique_ptr<emu::Emulator> sat_;
    void *library_ = nullptr;
};

// A fresh folder under /tmp with a short name (the device link must fit the
// library's 19 characters).
std::filesystem::path make_scratch_dir();
std::string sha256_hex(const std::string &text);
// Ends the program with the message.
[[noreturn]] void fail(const std::string &what);

}  // namespace ziduve::bench
