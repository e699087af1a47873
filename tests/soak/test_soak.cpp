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
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cfe_documents.h"
#include "fields.h"
#include "rig.h"
#include "soak_support.h"

namespace {

using namespace ziduve::soak;
using namespace ziduve::test;
using ziduve::emu::Behaviour;
using ziduve::emu::Prefix;
using ziduve::emu::Split;
using std::chrono::milliseconds;

constexpr std::size_t LARGEST_SALE = 1048575;  // the longest document the library sends whole
constexpr std::size_t LARGEST_TEST_SALE = 512 * 1024;
constexpr const char *EMERGENCY_CODE = "12345678";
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

#define ZIDUVE_ENUMERATOR(name, ...) name,
enum class Command { ZIDUVE_SAT_COMMAND_LIST(ZIDUVE_ENUMERATOR) };
#undef ZIDUVE_ENUMERATOR
constexpr std::size_t COMMAND_COUNT = ziduve::test::SAT_COMMAND_COUNT;
constexpr const auto &COMMAND_NAMES = ziduve::test::SAT_COMMAND_NAMES;

// Relative frequency in the mix: mostly sales and queries, as at a till.
constexpr std::array<int, COMMAND_COUNT> COMMAND_WEIGHTS = {2, 24, 6, 4, 8, 12, 3, 5, 4, 2, 2, 3, 2, 2, 3, 2};

enum class Fault {
    none,
    // Survived within the reply budget: the command still gets its reply.
    bad_checksum,   // the reply with a bad checksum, then the good one
    control_frame,  // an ACK, DC1, NAK or SYN frame ahead of the reply
    stale_session,  // a late reply to an earlier session ahead of the reply
    split_reply,    // the reply in pieces with pauses
    short_silence,  // a pause before the reply, well inside the budget
    garbage,        // line noise ahead of the reply
    hang_up_plug,   // the device hangs up and comes back before the command
    unplugged,      // the device is gone during the command, back after it
    // Wait out a whole budget: ConsultarSAT's three seconds.
    silent,             // no reply at all
    late_reply,         // the reply comes after the budget, into the next command
    hang_up_mid_reply,  // part of the reply, then the device hangs up
    header_only,        // a header that declares a body that never comes
};

constexpr std::array<Fault, 8> QUICK_FAULTS = {Fault::bad_checksum, Fault::control_frame, Fault::stale_session,
                                               Fault::split_reply,  Fault::short_silence, Fault::garbage,
                                               Fault::hang_up_plug, Fault::unplugged};
constexpr std::array<Fault, 4> WAITING_FAULTS = {Fault::silent, Fault::late_reply, Fault::hang_up_mid_reply,
                                                 Fault::header_only};

const char *fault_name(Fault f) {
    switch (f) {
    case Fault::none: return "none";
    case Fault::bad_checksum: return "bad checksum ahead";
    case Fault::control_frame: return "control frame ahead";
    case Fault::stale_session: return "stale session ahead";
    case Fault::split_reply: return "split reply";
    case Fault::short_silence: return "short silence";
    case Fault::garbage: return "garbage ahead";
    case Fault::hang_up_plug: return "hang-up and plug";
    case Fault::unplugged: return "unplugged";
    case Fault::silent: return "silent";
    case Fault::late_reply: return "late reply";
    case Fault::hang_up_mid_reply: return "hang-up mid reply";
    case Fault::header_only: return "header only";
    }
    return "?";
}

bool session_less(Command c) {
    return c == Command::ConsultarNumeroSessao || c == Command::ConsultarUltimaSessaoFiscal;
}

std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

std::string six_digits(int session) {
    char out[16];
    std::snprintf(out, sizeof out, "%06d", session);
    return out;
}

std::string abbreviated(const char *text) {
    if (text == nullptr) return "(null)";
    std::string out(text, strnlen(text, 160));
    if (std::strlen(text) > 160) out += "... (" + std::to_string(std::strlen(text)) + " bytes)";
    return out;
}

// What a command must return.
struct Expected {
    enum class Kind { reply, exact } kind = Kind::reply;
    std::string code;            // reply: the EEEEE field
    std::size_t min_fields = 5;  // reply: fields at least
    std::string text;            // exact: the whole result
};

Expected reply(std::string code, std::size_t min_fields = 5) {
    Expected e;
    e.code = std::move(code);
    e.min_fields = min_fields;
    return e;
}
Expected exact(std::string text) {
    Expected e;
    e.kind = Expected::Kind::exact;
    e.text = std::move(text);
    return e;
}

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
        if (blocked_ && rng_() % 2 == 0) return Command::DesbloquearSAT;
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

    milliseconds purge_gap(int base_ms) const {
        // The pause after a purged frame must outlast the purge; it stays
        // well inside the shortest budget even when slowed down.
        return milliseconds{std::min<long>(base_ms * slowdown_, 1000)};
    }

    // The device's behaviour for a fault that takes effect on the line.
    std::optional<Behaviour> behaviour_for(Fault fault) {
        switch (fault) {
        case Fault::bad_checksum: return Behaviour{.before = {Prefix::bad_checksum(purge_gap(150))}};
        case Fault::control_frame: {
            static constexpr uint8_t types[] = {0x06, 0x11, 0x15, 0x16};
            return Behaviour{.before = {Prefix::control(types[rng_() % 4], purge_gap(150))}};
        }
        case Fault::stale_session: return Behaviour{.before = {Prefix::other_session()}};
        case Fault::split_reply: {
            const std::size_t middle = 14 + rng_() % 4000;
            return Behaviour{.splits = {Split{5, milliseconds{120}}, Split{13, milliseconds{200}},
                                        Split{middle, milliseconds{150}}}};
        }
        case Fault::short_silence: return Behaviour::delayed(milliseconds{300 + static_cast<int>(rng_() % 700)});
        case Fault::garbage:
            // 0xFF is no frame type: the header is refused and the line purged.
            return Behaviour{.before = {Prefix::garbage(std::string(13 + rng_() % 40, '\xff'), purge_gap(150))}};
        case Fault::silent: return Behaviour::silent();
        case Fault::late_reply: return Behaviour::delayed(milliseconds{3300});
        case Fault::hang_up_mid_reply: return Behaviour{.cut_after = 20, .hang_up = true};
        case Fault::header_only: return Behaviour{.before = {Prefix::header_only(200)}, .reply = false};
        default: return std::nullopt;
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
            if (auto b = behaviour_for(fault)) sat_.script(std::move(*b));
        }

        const auto t0 = std::chrono::steady_clock::now();
        const char *result = call(command);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const std::string got = result ? result : "";
        last_result_ = result;
        last_result_text_ = got;

        // The test's picture of the device is that from before the command.
        const Expected expected = link_failure ? *link_failure : reply_due ? expectation(command) : exact(TEXT_TIMEOUT);
        std::string problem = check(command, expected, result);
        if (problem.empty()) problem = check_request(command, device_sees);
        if (problem.empty() && reply_due) apply(command, got);
        if (!problem.empty()) {
            ++failures_;
            ADD_FAILURE() << "command " << step_ << " " << COMMAND_NAMES[static_cast<std::size_t>(command)]
                          << " (session " << session_ << ", fault: " << fault_name(fault) << ", " << took
                          << " s): " << problem << "\n  result: " << abbreviated(result);
        }

        if (verbose_)
            std::printf("%5ld %-30s %-20s %8.3f s %zu bytes\n", step_, COMMAND_NAMES[static_cast<std::size_t>(command)],
                        fault_name(fault), took, got.size());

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

    // ---- Calls

    const char *call(Command c) {
        const int s = session_;
        pending_request_ = {};
        switch (c) {
        case Command::AtivarSAT:
            if (!activated_) return lib_.AtivarSAT(s, 1, code_.c_str(), TAXPAYER_CNPJ, 35);
            activation_sub_ = rng_() % 2 == 0 ? 1 : 3;
            return lib_.AtivarSAT(s, activation_sub_, code_.c_str(), TAXPAYER_CNPJ, 35);
        case Command::EnviarDadosVenda: {
            sale_ = sale_document_for_step();
            pending_request_.sale_document = &sale_.xml;
            ++sales_;
            sale_bytes_ += sale_.xml.size();
            largest_sale_ = std::max(largest_sale_, sale_.xml.size());
            return lib_.EnviarDadosVenda(s, code_.c_str(), sale_.xml.c_str());
        }
        case Command::CancelarUltimaVenda: {
            cancel_key_ = last_sale_key_.empty() || rng_() % 8 == 0 ? "CFe" + std::string(44, '1') : last_sale_key_;
            const std::string document = cancellation_document(cancel_key_);
            return lib_.CancelarUltimaVenda(s, code_.c_str(), cancel_key_.c_str(), document.c_str());
        }
        case Command::TesteFimAFim: {
            const std::size_t size = step_ < OPENING_STEPS ? LARGEST_TEST_SALE : rng_() % (64 * 1024);
            const SaleDocument test = sale_document(1 + rng_() % 50, size, rng_);
            return lib_.TesteFimAFim(s, code_.c_str(), test.xml.c_str());
        }
        case Command::ConsultarStatusOperacional:
            wrong_code_ = rng_() % 10 == 0;
            return lib_.ConsultarStatusOperacional(s, wrong_code_ ? "nao-e-o-codigo" : code_.c_str());
        case Command::ConsultarSAT: return lib_.ConsultarSAT(s);
        case Command::ConfigurarInterfaceDeRede: {
            network_valid_ = rng_() % 4 != 0;
            const char *config = !network_valid_ ? "<config><tipoLan>XPTO</tipoLan></config>"
                                 : rng_() % 2    ? "<config><tipoInter>ETHE</tipoInter><tipoLan>DHCP</tipoLan></config>"
                                                 : "<config><tipoInter>ETHE</tipoInter><tipoLan>IPFIX</tipoLan>"
                                                   "<lanIP>10.0.0.7</lanIP><lanMask>255.0.0.0</lanMask>"
                                                   "<lanGW>10.0.0.1</lanGW></config>";
            return lib_.ConfigurarInterfaceDeRede(s, code_.c_str(), config);
        }
        case Command::ConsultarNumeroSessao:
            asked_session_ = (last_session_ && rng_() % 6 != 0) ? last_session_->first : -7;
            return lib_.ConsultarNumeroSessao(s, code_.c_str(), asked_session_);
        case Command::ConsultarUltimaSessaoFiscal: return lib_.ConsultarUltimaSessaoFiscal(s, code_.c_str());
        case Command::AssociarAssinatura: {
            const std::string cnpjs = std::string(SOFTWARE_HOUSE_CNPJ) + TAXPAYER_CNPJ;
            return lib_.AssociarAssinatura(s, code_.c_str(), cnpjs.c_str(), SIGN_AC);
        }
        case Command::AtualizarSoftwareSAT: return lib_.AtualizarSoftwareSAT(s, code_.c_str());
        case Command::ExtrairLogs: return lib_.ExtrairLogs(s, code_.c_str());
        case Command::BloquearSAT: return lib_.BloquearSAT(s, code_.c_str());
        case Command::DesbloquearSAT: return lib_.DesbloquearSAT(s, code_.c_str());
        case Command::TrocarCodigoDeAtivacao: {
            new_code_ = "codigo-" + std::to_string(step_);
            change_option_ = rng_() % 3 == 0 ? 2 : 1;
            confirmation_matches_ = rng_() % 6 != 0;
            const std::string confirmation = confirmation_matches_ ? new_code_ : new_code_ + "x";
            return lib_.TrocarCodigoDeAtivacao(s, change_option_ == 2 ? EMERGENCY_CODE : code_.c_str(), change_option_,
                                               new_code_.c_str(), confirmation.c_str());
        }
        case Command::ComunicarCertificadoICPBRASIL: {
            certificate_valid_ = rng_() % 5 != 0;
            std::string certificate(certificate_valid_ ? 1500 : 1499, 'A');
            for (std::size_t i = 0; i + 4 < certificate.size(); i += 7) certificate[i] = "Mw+/9z"[rng_() % 6];
            return lib_.ComunicarCertificadoICPBRASIL(s, code_.c_str(), certificate.c_str());
        }
        }
        return nullptr;
    }

    // Sales are mostly a few items; some are large and a few near 1 MiB.
    SaleDocument sale_document_for_step() {
        if (step_ < OPENING_STEPS) return sale_document(500, LARGEST_SALE, rng_);
        const unsigned roll = rng_() % 100;
        if (roll < 70) return sale_document(1 + rng_() % 30, 0, rng_);
        if (roll < 90) return sale_document(30 + rng_() % 170, rng_() % (100 * 1024), rng_);
        if (roll < 98) return sale_document(50 + rng_() % 450, rng_() % (512 * 1024), rng_);
        return sale_document(100 + rng_() % 400, LARGEST_SALE - rng_() % (128 * 1024), rng_);
    }

    // A command with a required text left null: refused, nothing sent, and
    // the text returned last is left as it was.
    void refuse_null_argument() {
        ++null_refusals_;
        const int s = lib_.GeraNumeroSessao();
        const char *r = nullptr;
        switch (rng_() % 5) {
        case 0: r = lib_.ConsultarStatusOperacional(s, nullptr); break;
        case 1: r = lib_.EnviarDadosVenda(s, code_.c_str(), nullptr); break;
        case 2: r = lib_.TrocarCodigoDeAtivacao(s, code_.c_str(), 1, nullptr, "x"); break;
        case 3: r = lib_.AtivarSAT(s, 1, code_.c_str(), nullptr, 35); break;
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

    // ---- Expectations from the device's state

    Expected expectation(Command c) const {
        const bool refused_blocked = blocked_;
        switch (c) {
        case Command::AtivarSAT:
            if (!activated_) return reply("04000", 6);
            return activation_sub_ == 1 ? reply("04003") : reply("04006", 6);
        case Command::EnviarDadosVenda: return refused_blocked ? reply("06006", 4) : reply("06000", 12);
        case Command::CancelarUltimaVenda:
            if (refused_blocked) return reply("07003", 6);
            if (!last_sale_key_.empty() && cancel_key_ == last_sale_key_ && !sale_canceled_) return reply("07000", 12);
            return reply("07002", 6);
        case Command::TesteFimAFim: return refused_blocked ? reply("09099") : reply("09000", 9);
        case Command::ConsultarStatusOperacional: return wrong_code_ ? reply("10001") : reply("10000", 28);
        case Command::ConsultarSAT: return reply("08000");
        case Command::ConfigurarInterfaceDeRede: return network_valid_ ? reply("12000") : reply("12002");
        case Command::ConsultarNumeroSessao:
            if (last_session_ && asked_session_ == last_session_->first) return exact(last_session_->second);
            return reply("11003");
        case Command::ConsultarUltimaSessaoFiscal: return last_fiscal_ ? exact(*last_fiscal_) : reply("19003");
        case Command::AssociarAssinatura: return reply("13000");
        case Command::AtualizarSoftwareSAT: return reply("14000");
        case Command::ExtrairLogs: return reply("15000", 6);
        case Command::BloquearSAT: return blocked_ ? reply("16002") : reply("16000");
        case Command::DesbloquearSAT: return blocked_ ? reply("17000") : reply("17005");
        case Command::TrocarCodigoDeAtivacao: return confirmation_matches_ ? reply("18000") : reply("18099");
        // Base64 text of either length is no X.509 certificate of the device's key.
        case Command::ComunicarCertificadoICPBRASIL: return reply("05003");
        }
        return {};
    }

    std::string check(Command c, const Expected &e, const char *result) {
        if (result == nullptr) return "null result";
        if (e.kind == Expected::Kind::exact) {
            if (e.text == result) return "";
            return "expected " + abbreviated(e.text.c_str());
        }
        const std::string_view text(result);
        const auto f = split_fields(text);
        if (f.size() < 2 || f[0] != six_digits(session_) || f[1] != e.code)
            return "expected a reply " + six_digits(session_) + "|" + e.code + "|...";
        if (f.size() < e.min_fields)
            return "expected at least " + std::to_string(e.min_fields) + " fields, got " + std::to_string(f.size());

        const std::string_view decoded(lib_.Base64ToAscii());
        if (c == Command::EnviarDadosVenda && e.code == "06000") {
            const std::string_view key = f[8];
            if (key.size() != 47 || key.substr(0, 3) != "CFe") return "no access key in the ninth field";
            if (f[9] != cents_text(sale_.total_cents))
                return "total " + std::string(f[9]) + ", sent " + cents_text(sale_.total_cents);
            if (decoded.find("Id=\"" + std::string(key) + "\"") == std::string_view::npos)
                return "Base64ToAscii does not hold the issued CF-e";
            if (count_of(decoded, "<det ") != sale_.items)
                return "Base64ToAscii holds " + std::to_string(count_of(decoded, "<det ")) + " items, sent " +
                       std::to_string(sale_.items);
        }
        if (c == Command::CancelarUltimaVenda && e.code == "07000" &&
            decoded.find("chCanc=\"" + cancel_key_ + "\"") == std::string_view::npos)
            return "Base64ToAscii does not hold the cancellation CF-e";
        if (c == Command::ExtrairLogs && decoded.find("|SAT|info|") == std::string_view::npos)
            return "Base64ToAscii does not hold the device log";
        if (c == Command::ConsultarStatusOperacional && e.code == "10000" && f[27] != (blocked_ ? "1" : "0"))
            return "ESTADO_OPERACAO " + std::string(f[27]);
        return "";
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
        if (c == Command::EnviarDadosVenda && pending_request_.sale_document &&
            r.sale_document != *pending_request_.sale_document)
            return "the sale document arrived changed (" +
                   std::to_string(r.sale_document ? r.sale_document->size() : 0) + " bytes)";
        return "";
    }

    // The device's state after a reply with the expected code.
    void apply(Command c, const std::string &text) {
        const auto f = split_fields(text);
        const std::string code = f.size() > 1 ? std::string(f[1]) : "";
        // The device keeps the reply as the library returns it.
        const std::string &kept = text;
        switch (c) {
        case Command::AtivarSAT: activated_ = true; break;
        case Command::EnviarDadosVenda:
            if (code == "06000") {
                last_sale_key_ = std::string(f[8]);
                sale_canceled_ = false;
                last_fiscal_ = text;
            } else {
                last_fiscal_ = kept;
            }
            break;
        case Command::CancelarUltimaVenda:
            if (code == "07000") sale_canceled_ = true;
            last_fiscal_ = text;
            break;
        case Command::BloquearSAT: blocked_ = true; break;
        case Command::DesbloquearSAT: blocked_ = false; break;
        case Command::TrocarCodigoDeAtivacao:
            if (code == "18000") code_ = new_code_;
            break;
        default: break;
        }
        if (!session_less(c)) last_session_ = std::make_pair(session_, kept);
    }

    struct PendingRequest {
        const std::string *sale_document = nullptr;
    };

    bool keep_open_;
    Rig rig_;
    Library &lib_;
    ziduve::emu::Emulator &sat_;
    std::mt19937 rng_;
    long slowdown_;
    bool waiting_faults_;
    bool verbose_;

    // The device as the test knows it.
    bool activated_ = false;
    bool blocked_ = false;
    std::string code_ = "codigo-inicial";
    std::string last_sale_key_;
    bool sale_canceled_ = false;
    std::optional<std::string> last_fiscal_;
    std::optional<std::pair<int, std::string>> last_session_;

    // The link.
    Port port_;
    bool present_ = true;

    // The command under way.
    long step_ = 0;
    int session_ = 0;
    std::optional<Command> force_next_;
    SaleDocument sale_;
    std::string cancel_key_;
    int activation_sub_ = 1;
    bool wrong_code_ = false;
    bool network_valid_ = true;
    int asked_session_ = 0;
    std::string new_code_;
    int change_option_ = 1;
    bool confirmation_matches_ = true;
    bool certificate_valid_ = true;
    PendingRequest pending_request_;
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
                         [](const auto &info) { return info.param ? "KeptOpen" : "OpenedPerCommand"; });

}  // namespace
