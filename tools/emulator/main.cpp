// ziduve-emulator: a SAT device on a pseudo-terminal (or on a tty such as a
// USB gadget serial port), until SIGINT or SIGTERM.
#include <CLI/CLI.hpp>

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <string>

#include "emulator.h"
#include "util.h"

namespace {

// The command name as received, fit for one line of a terminal.
std::string printable(const std::string &text) {
    std::string out;
    for (const char c : text.substr(0, 40)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
    return out;
}

// The result code of a reply body: its second field.
std::string result_of(const std::optional<std::string> &reply) {
    if (!reply) return "no reply";
    const auto a = reply->find('|');
    const auto b = a == std::string::npos ? a : reply->find('|', a + 1);
    if (b == std::string::npos) return "?";
    return printable(reply->substr(a + 1, b - a - 1));
}

std::string clock_now() { return ziduve::emu::local_format(std::time(nullptr), "%H:%M:%S"); }

// One line per request, without the arguments: they carry activation codes.
void report(const ziduve::emu::Request &r) {
    const std::string session = r.session ? std::to_string(*r.session) : "?";
    std::fprintf(stderr, "%s seq=%u session=%s %s -> %s\n", clock_now().c_str(), static_cast<unsigned>(r.seq),
                 session.c_str(), r.command.empty() ? "(no command)" : printable(r.command).c_str(),
                 result_of(r.reply).c_str());
}

// Bytes of the line that were no request, counted but never shown.
void report_dropped(const ziduve::emu::DroppedBytes &d) {
    std::fprintf(stderr, "%s dropped %zu bytes: %s\n", clock_now().c_str(), d.bytes, ziduve::emu::describe(d.why));
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"SAT device emulator: answers the SAT commands on a pseudo-terminal or a tty."};
    ziduve::emu::Options options;
    std::string ini_dir;
    std::string activation_code;
    bool verbose = false;
    app.add_option("--tty", options.tty,
                   "Serve this tty (e.g. a USB gadget serial port) instead of a new pseudo-terminal");
    app.add_option("--link", options.link, "Keep a symlink at PATH pointing at the port");
    app.add_option("--write-ini", ini_dir, "Write a ready-to-use vezivevi.ini into DIR")->check(CLI::ExistingDirectory);
    app.add_option("--state", options.device.state_file, "Keep the device's state in FILE across restarts");
    app.add_option("--activate", activation_code, "Start activated with this activation code (for demos)");
    app.add_option("--cnpj", options.device.cnpj, "Taxpayer CNPJ of a device started with --activate")
        ->capture_default_str();
    app.add_option("--uf", options.device.uf, "State code (cUF) of a device started with --activate")
        ->check(CLI::Range(11, 53))
        ->capture_default_str();
    app.add_option("--serial", options.device.serial_number, "Device serial number, 9 digits")->capture_default_str();
    app.add_option("--emergency-code", options.device.emergency_code,
                   "Emergency code of a new device (when no state exists)");
    app.add_flag("--verbose", verbose, "One line per request on stderr, without arguments");
    CLI11_PARSE(app, argc, argv);
    if (!activation_code.empty()) options.device.activation_code = activation_code;
    if (verbose) {
        options.on_request = report;
        options.on_dropped = report_dropped;
    }

    // Signals are taken by sigwait below, never by a handler: block them
    // before the emulator's thread starts, so that it inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        ziduve::emu::Emulator emulator(std::move(options));
        // The printed line tells a waiting script that all is ready.
        if (!ini_dir.empty()) emulator.write_ini(ini_dir);
        std::printf("%s\n", emulator.port_path().c_str());
        std::fflush(stdout);
        int signal_number = 0;
        sigwait(&signals, &signal_number);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ziduve-emulator: %s\n", e.what());
        return 1;
    }
    return 0;
}
