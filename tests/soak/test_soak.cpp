// A long run of mixed commands in one host process: all sixteen SAT
// commands against a stateful device, sales of varied sizes up to 1 MiB,
// and every tenth command with a fault on the line that the library must
// get past. Each result is checked against what the device's state says
// it must be; at the end the process must hold no more descriptors than at
// the start, and its resident memory must not have grown since the first
// hundred commands.
//
// ZIDUVE_SOAK_COMMANDS   number of commands (default 300)
// ZIDUVE_SOAK_SEED       seed of the command mix (default fixed)
// ZIDUVE_SOAK_SLOWDOWN   factor for the pauses that must outlast a purge (under valgrind)
// ZIDUVE_SOAK_TIMEOUTS=1 also faults that wait out a whole reply budget (a few seconds each)
// ZIDUVE_SOAK_VERBOSE=1  one line per command with its time
#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "rig.h"
#include "soak_calls.h"
#include "soak_device.h"
#include "soak_faults.h"
#include "soak_support.h"

namespace {

using namespace ziduve::soak;
using namespace ziduve::test;

constexpr long RSS_MARGIN_KIB = 8 * 1024;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool ADDRESS_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool ADDRESS_SANITIZER = true;
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif

// Relative frequency in the mix: mostly sales and queries, as at a till.
constexpr std::array<int, COMMAND_COUNT> COMMAND_WEIGHTS = {2, 24, 6, 4, 8, 12, 3, 5, 4, 2, 2, 3, 2, 2, 3, 2};

// The port as the library holds it: none, a live line, or a line that the
// device has hung up behind the library's back.
enum class Port { closed, live, dead };

class SoakRun {
public:
    explicit SoakRun(bool keep_open)
        : keep_open_(keep_open),
          rig_({.keep_open = keep_open, .log_enable = true, .log_level = 2, .activation_code = std::nullopt}),
          lib_(rig_.lib()),
          sat_(rig_.sat()),
          rng_(static_cast<std::mt19937::result_type>(env_number("ZIDUVE_SOAK_SEED", 20240611))),
          slowdown_(env_number("ZIDUVE_SOAK_SLOWDOWN", 1)),
          waiting_faults_(env_number("ZIDUVE_SOAK_TIMEOUTS", 0) == 1),
          verbose_(env_number("ZIDUVE_SOAK_VERBOSE", 0) == 1),
          port_(keep_open ? Port::live : Port::closed) {}

    void run(long commands) {
        ASSERT_TRUE(lib_.loaded());
        const auto fds_before = host_descriptors();
        const long baseline_at = std::min<long>(100, commands / 2);
        long rss_baseline = -1;
        const auto start = std::chrono::steady_clock::now();

        for (step_ = 0; step_ < commands && failures_ < 20; ++step_) {
            if (step_ % 50 == 0) {
                switch_log_phase();
                check_exports();
            }
            one_step();
            if (step_ + 1 == baseline_at) rss_baseline = resident_kib();
        }
        ASSERT_LT(failures_, 20) << "stopped after 20 wrong results";

        // One plain command, so that the port is as at the start.
        sat_.clear_requests();
        run_command(Command::ConsultarSAT, Fault::none);
        const auto fds_after = host_descriptors();
        const long rss_end = resident_kib();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        EXPECT_EQ(fds_before, fds_after) << "descriptors at the start:\n"
                                         << describe(fds_before) << "at the end:\n"
                                         << describe(fds_after);
        // The sanitizer's quarantine holds freed blocks, and valgrind's own
        // memory counts as resident: neither run measures growth.
        if (!ADDRESS_SANITIZER && !under_valgrind()) {
            EXPECT_LE(rss_end - rss_baseline, RSS_MARGIN_KIB)
                << "resident memory grew from " << rss_baseline << " KiB after " << baseline_at << " commands to "
                << rss_end << " KiB after " << commands;
        }

        std::printf(
            "soak (keep_open=%d): %ld commands in %.1f s, %zu faults, %zu sales (largest %zu bytes, %zu "
            "bytes in all), VmRSS %ld KiB after %ld commands, %ld KiB at the end\n",
            keep_open_ ? 1 : 0, commands, seconds, faults_run_, sales_, largest_sale_, sale_bytes_, rss_baseline,
            baseline_at, rss_end);
        std::printf("  commands:");
        for (std::size_t c = 0; c < COMMAND_COUNT; ++c) std::printf(" %s=%zu", COMMAND_NAMES[c], per_command_[c]);
        std::printf("\n  faults:");
        for (const auto &[f, n] : per_fault_) std::printf(" [%s]=%zu", fault_name(f), n);
        std::printf("\n  refused null arguments: %zu\n", null_refusals_);
    }

private:
    // ---- The mix

    void one_step() {
        sat_.clear_requests();
        Fault fault = Fault::none;
        if (step_ % 10 == 9) {
            const std::size_t k = faults_run_++;
            if (waiting_faults_ && k % 10 == 9) fault = WAITING_FAULTS[(k / 10) % WAITING_FAULTS.size()];
            else fault = QUICK_FAULTS[k % QUICK_FAULTS.size()];
        }
        // A command that must follow the last one goes out as it is.
        const bool forced = force_next_.has_value();
        Command command = opening_command();
        if (step_ >= OPENING_STEPS) command = forced ? *force_next_ : random_command();
        force_next_.reset();
        if (fault >= Fault::silent) command = Command::ConsultarSAT;  // its budget is the shortest
        if (fault == Fault::late_reply) force_next_ = Command::ConsultarStatusOperacional;
        if (fault == Fault::stale_session && session_less(command)) fault = Fault::bad_checksum;

        if (fault == Fault::none && !forced && step_ >= OPENING_STEPS && rng_() % 40 == 0) {
            refuse_null_argument();
            return;
        }
        run_command(command, fault);
    }

    static constexpr long OPENING_STEPS = 21;

    // The run opens with the activation, every command once and the largest
    // documents, so that everything the library and the device ever hold
    // has been held once before resident memory is first measured.
    Command opening_command() const {
        static constexpr Command opening[OPENING_STEPS] = {
            Command::AtivarSAT,
            Command::AssociarAssinatura,
            Command::EnviarDadosVenda,
            Command::ConsultarUltimaSessaoFiscal,
            Command::ConsultarNumeroSessao,
            Command::TesteFimAFim,
            Command::CancelarUltimaVenda,
            Command::ExtrairLogs,
            Command::EnviarDadosVenda,
            Command::EnviarDadosVenda,
            Command::ConsultarNumeroSessao,
            Command::ConsultarUltimaSessaoFiscal,
            Command::BloquearSAT,
            Command::EnviarDadosVenda,  // refused while blocked
            Command::DesbloquearSAT,
            Command::ConsultarStatusOperacional,
            Command::ConsultarSAT,
            Command::ConfigurarInterfaceDeRede,
            Command::AtualizarSoftwareSAT,
            Command::TrocarCodigoDeAtivacao,
            Command::ComunicarCertificadoICPBRASIL,
        };
        return step_ < OPENING_STEPS ? opening[step_] : Command::ConsultarSAT;
    }

    Command random_command() {
        if (device_.blocked && rng_() % 2 == 0) return Command::DesbloquearSAT;
        std::discrete_distribution<std::size_t> pick(COMMAND_WEIGHTS.begin(), COMMAND_WEIGHTS.end());
        return static_cast<Command>(pick(rng_));
    }

    // Log level 2, level 1 and no log in turn: the level decides which
    // whole messages go through the log buffer.
    void switch_log_phase() {
        RigOptions o = rig_.options();
        const long phase = (step_ / 50) % 3;
        o.log_enable = phase != 2;
        o.log_level = phase == 0 ? 2 : 1;
        rig_.write_ini(o);
        std::ofstream(rig_.log_path(), std::ios::trunc);
    }

    // The exports that are no commands leave the held port as it is.
    void check_exports() {
        const std::string version = lib_.VersaoLib();
        if (version_.empty()) version_ = version;
        std::string problem;
        if (version.empty() || version != version_) problem = "VersaoLib changed to " + version;
        else if (rig_.port() != lib_.GetPortaSAT()) problem = std::string("GetPortaSAT gives ") + lib_.GetPortaSAT();
        else if (lib_.GetMapaPortasSAT() == nullptr) problem = "GetMapaPortasSAT gives null";
        else if (lib_.SetPortaSAT(rig_.port().c_str()) != -1) problem = "SetPortaSAT took a port outside PORT = API";
        else if (rig_.port() != lib_.GetPortaSAT()) problem = "SetPortaSAT changed the held port";
        if (!problem.empty()) {
            ++failures_;
            ADD_FAILURE() << "before command " << step_ << ": " << problem;
        }
    }

    // ---- One command

    void run_command(Command command, Fault fault) {
        ++per_command_[static_cast<std::size_t>(command)];
        if (fault != Fault::none) ++per_fault_[fault];
        session_ = lib_.GeraNumeroSessao();

        // Faults between commands.
        if (fault == Fault::hang_up_plug) {
            sat_.unplug();
            sat_.plug();
            if (port_ == Port::live) port_ = Port::dead;
        } else if (fault == Fault::unplugged) {
            sat_.remove_port();
            present_ = false;
            if (port_ == Port::live) port_ = Port::dead;
        }

        // What the library's link does before the device could see the request.
        std::optional<Expected> link_failure;
        if (port_ == Port::closed) {
            if (present_) port_ = Port::live;
            else link_failure = exact(TEXT_OPEN_FAILED);
        } else if (port_ == Port::dead) {
            // The write fails; the port is reopened for the next command,
            // or closed so that the next one opens it.
            link_failure = exact(TEXT_TIMEOUT);
            port_ = keep_open_ && present_ ? Port::live : Port::closed;
        }

        const bool device_sees = !link_failure;
        const bool reply_due = device_sees && fault < Fault::silent;
        if (device_sees) {
            if (auto b = line_behaviour(fault, rng_, slowdown_)) sat_.script(std::move(*b));
        }

        const auto t0 = std::chrono::steady_clock::now();
        const char *result = call_command(lib_, command, session_, device_, step_ < OPENING_STEPS, step_, rng_, args_);
        if (command == Command::EnviarDadosVenda) {
            ++sales_;
            sale_bytes_ += args_.sale.xml.size();
            largest_sale_ = std::max(largest_sale_, args_.sale.xml.size());
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const std::string got = result ? result : "";
        last_result_ = result;
        last_result_text_ = got;

        // The test's picture of the device is that from before the command.
        const Expected expected = link_failure ? *link_failure
                                  : reply_due  ? device_.expectation(command, args_)
                                               : exact(TEXT_TIMEOUT);
        std::string problem = device_.check(command, args_, session_, expected, result, lib_);
        if (problem.empty()) problem = check_request(command, device_sees);
        if (problem.empty() && reply_due) device_.apply(command, args_, session_, got);
        if (!problem.empty()) {
            ++failures_;
            ADD_FAILURE() << "command " << step_ << " " << command_name(command) << " (session " << session_
                          << ", fault: " << fault_name(fault) << ", " << took << " s): " << problem
                          << "\n  result: " << abbreviated(result);
        }

        if (verbose_)
            std::printf("%5ld %-30s %-20s %8.3f s %zu bytes\n", step_, command_name(command), fault_name(fault), took,
                        got.size());

        // After the command.
        if (reply_due) port_ = keep_open_ ? Port::live : Port::closed;
        if (fault == Fault::unplugged) {
            sat_.plug();
            present_ = true;
        } else if (fault == Fault::hang_up_mid_reply) {
            sat_.plug();
            port_ = Port::dead;
        }
    }

    // A command with a required text left null: refused, nothing sent, and
    // the text returned last is left as it was.
    void refuse_null_argument() {
        ++null_refusals_;
        const int s = lib_.GeraNumeroSessao();
        const char *r = nullptr;
        switch (rng_() % 5) {
        case 0: r = lib_.ConsultarStatusOperacional(s, nullptr); break;
        case 1: r = lib_.EnviarDadosVenda(s, device_.code.c_str(), nullptr); break;
        case 2: r = lib_.TrocarCodigoDeAtivacao(s, device_.code.c_str(), 1, nullptr, "x"); break;
        case 3: r = lib_.AtivarSAT(s, 1, device_.code.c_str(), nullptr, 35); break;
        default: r = lib_.ComunicarCertificadoICPBRASIL(s, nullptr, "QUJD"); break;
        }
        std::string problem;
        if (r != nullptr) problem = "a refused call returned a text";
        else if (last_result_ != nullptr && last_result_text_ != last_result_)
            problem = "the text returned last changed under a refused call";
        else if (sat_.request_count() != 0) problem = "a refused call sent a request";
        if (!problem.empty()) {
            ++failures_;
            ADD_FAILURE() << "command " << step_ << " (refused null argument): " << problem;
        }
    }

    // The device took exactly one request, with a good frame; a sale's
    // document arrived as sent.
    std::string check_request(Command c, bool device_sees) {
        const auto requests = sat_.requests();
        if (!device_sees) return requests.empty() ? "" : "a request reached the device through a dead line";
        if (requests.size() != 1) return "the device received " + std::to_string(requests.size()) + " requests";
        if (sat_.bad_frames() != 0) return "the device received a frame with a bad checksum";
        const auto &r = requests.front();
        if (r.session != session_) return "the request carried another session number";
        if (c == Command::EnviarDadosVenda && r.sale_document != args_.sale.xml)
            return "the sale document arrived changed (" +
                   std::to_string(r.sale_document ? r.sale_document->size() : 0) + " bytes)";
        return "";
    }

    bool keep_open_;
    Rig rig_;
    Library &lib_;
    ziduve::emu::Emulator &sat_;
    std::mt19937 rng_;
    long slowdown_;
    bool waiting_faults_;
    bool verbose_;

    // The device as the test knows it.
    DeviceModel device_;

    // The link.
    Port port_;
    bool present_ = true;

    // The command under way.
    long step_ = 0;
    int session_ = 0;
    std::optional<Command> force_next_;
    CallArguments args_;
    const char *last_result_ = nullptr;
    std::string last_result_text_;
    std::string version_;

    // Figures.
    std::size_t failures_ = 0;
    std::size_t faults_run_ = 0;
    std::size_t sales_ = 0;
    std::size_t sale_bytes_ = 0;
    std::size_t largest_sale_ = 0;
    std::size_t null_refusals_ = 0;
    std::array<std::size_t, COMMAND_COUNT> per_command_{};
    std::map<Fault, std::size_t> per_fault_;
};

class Soak : public ::testing::TestWithParam<bool> {};

TEST_P(Soak, MixedCommandsWithFaultsKeepResultsDescriptorsAndMemory) {
    // Large blocks straight from and back to the system, so that resident
    // memory follows what is allocated rather than what the heap kept.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    SoakRun run(GetParam());
    run.run(env_number("ZIDUVE_SOAK_COMMANDS", 300));
}

INSTANTIATE_TEST_SUITE_P(Port, Soak, ::testing::Values(true, false),
                         [](const auto &kept) { return kept.param ? "KeptOpen" : "OpenedPerCommand"; });

}  // namespace
