// ziduve-emulator: a SAT device on a pseudo-terminal (or on a tty such as a
// USB gadget serial port), until SIGINT or SIGTERM.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulator.h"
#include "program_version.h"
#include "stop_signals.h"
#include "usage_messages.h"
#include "util.h"

namespace {

// The command name as received, fit for one line of a terminal.
std::string printable(const std::string &text) {
    std::string out;
    // Works byte by byte, so an accented letter in UTF-8 becomes two question marks. Control bytes
    // such as ESC are replaced too and cannot drive the terminal. The test holds whether char is
    // signed or not: bytes from 0x80 up fall outside the range either way.
    for (const char c : text.substr(0, 40)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
    return out;
}

// The result code of a reply body: its second field.
std::string result_of(const std::optional<std::string> &reply) {
    if (!reply) return "no reply";
    const auto a = reply->find('|');
    // Without a first '|' the search for the second is skipped and b is npos as well, so the one
    // test below covers both cases. For "123456|06000|text" a is 6, b is 12 and the result is
    // "06000".
    const auto b = a == std::string::npos ? a : reply->find('|', a + 1);
    if (b == std::string::npos) return "?";
    return printable(reply->substr(a + 1, b - a - 1));
}

std::string clock_now() { return ziduve::emu::local_format(std::time(nullptr), "%H:%M:%S"); }

// One line per request, without the arguments: they carry activation codes.
void report(const ziduve::emu::Request &r) {
    // A request without a session number is still reported, with "?" in its place.
    const std::string session = r.session ? std::to_string(*r.session) : "?";
    // The strings behind these c_str() calls are temporaries that live until fprintf returns;
    // storing the pointers first would leave them dangling. Of the reply only the result code is
    // printed, so its other fields stay out of the log as the arguments do.
    std::fprintf(stderr, "%s seq=%u session=%s %s -> %s\n", clock_now().c_str(), static_cast<unsigned>(r.seq),
                 session.c_str(), r.command.empty() ? "(no command)" : printable(r.command).c_str(),
                 result_of(r.reply).c_str());
}

// A command line it refuses: the reason, and where to look.
int usage_error(const std::string &message) {
    // Status 2 stands for a refused command line or setting; main returns 1 for other failures, so
    // a script can tell them apart.
    std::fprintf(stderr, "ziduve-emulator: %s\nUse: ziduve-emulator --help\n", message.c_str());
    return 2;
}

// What the help says after the fault kinds.
constexpr const char *AFTER_FAULT_KINDS =
    "Exemplo: --fault EnviarDadosVenda:busy=2 --fault EnviarDadosVenda:reply-lost\n"
    "\n"
    "Status (--status CAMPO=VALOR, repetível): o valor que ConsultarStatusOperacional informa no campo,\n"
    "como dado (qualquer texto sem '|'). Campos: NSERIE TIPO_LAN LAN_IP LAN_MAC LAN_MASK LAN_GW LAN_DNS_1\n"
    "LAN_DNS_2 STATUS_LAN NIVEL_BATERIA MT_TOTAL MT_USADA DH_ATUAL VER_SB VER_LAYOUT ULTIMO_CF_E_SAT\n"
    "LISTA_INICIAL LISTA_FINAL DH_CFe DH_ULTIMA CERT_EMISSAO CERT_VENCIMENTO ESTADO_OPERACAO.\n"
    "DH_ATUAL também aceita +SEGUNDOS ou -SEGUNDOS: o relógio do SAT adiantado ou atrasado em relação ao\n"
    "do computador. Exemplo: --status DH_ULTIMA=20261201120000 --status NIVEL_BATERIA=BAIXO\n"
    "\n"
    "Sem rede (--offline): o SAT não alcança a SEFAZ. Cada CF-e emitido fica na lista dos que aguardam\n"
    "transmissão (LISTA_INICIAL a LISTA_FINAL de ConsultarStatusOperacional; ULTIMO_CF_E_SAT é o último\n"
    "emitido), DH_ULTIMA fica onde estava, STATUS_LAN diz NAO_CONECTADO e TesteFimAFim responde\n"
    "09099 \"Erro desconhecido\" (a família não tem código para a falta de comunicação). Começado de\n"
    "novo com o mesmo --state e sem --offline, o SAT transmite os que aguardam um segundo depois: a\n"
    "lista se esvazia e DH_ULTIMA passa a ser a hora da transmissão.";

// The help's text after the options; the fault kinds come from their table.
std::string fault_help() {
    // The table's text ends with a line break, so the example after it starts on a line of its
    // own.
    return "Falhas (--fault COMANDO:TIPO[:QUANTAS], repetível; QUANTAS: quantas chamadas do comando a falha atinge,\n"
           "1 se omitido, * para todas). Cada chamada do comando toma a primeira de suas falhas que ainda tem\n"
           "chamadas; as demais chamadas são atendidas normalmente. COMANDO é o nome do comando do SAT, como\n"
           "EnviarDadosVenda. TIPO:\n" +
           ziduve::emu::fault_kinds_help() + AFTER_FAULT_KINDS;
}

// Bytes of the line that were no request, counted but never shown.
void report_dropped(const ziduve::emu::DroppedBytes &d) {
    std::fprintf(stderr, "%s dropped %zu bytes: %s\n", clock_now().c_str(), d.bytes, ziduve::emu::describe(d.why));
}

}  // namespace

// Works in a fixed order: read the command line, check and convert what it gave, block the stop
// signals, start the emulator, write the ini, print the port and wait. The checks come before the
// emulator exists, so a refused option leaves no port or file behind.
int main(int argc, char **argv) {
    CLI::App app{"ziduve-emulator: um SAT emulado, que atende os comandos do SAT num pseudoterminal ou num tty.",
                 "ziduve-emulator"};
    ziduve::tools::portuguese_help(app);
    app.get_formatter()->column_width(34);
    // The footer is built from the fault table at each start, so a kind added to FAULT_KINDS
    // appears in the help without a change here.
    app.footer(fault_help());

    ziduve::emu::Options options;
    std::string ini_dir;
    std::string activation_code;
    std::vector<std::string> faults, status;
    bool verbose = false;
    // The options are bound to these variables by reference and filled in during parsing, so the
    // variables must outlive the parse and hold nothing useful before it.
    app.add_option("--tty", options.tty,
                   "atende este tty (por exemplo a porta serial de um gadget USB) em vez de um "
                   "pseudoterminal novo")
        ->option_text("CAMINHO");
    app.add_option("--link", options.link, "mantém neste caminho um link simbólico para a porta")
        ->option_text("CAMINHO");
    app.add_option("--write-ini", ini_dir, "escreve nesta pasta um vezivevi.ini pronto para usar")
        ->option_text("PASTA");
    app.add_option("--state", options.device.state_file, "guarda o estado do SAT neste arquivo entre execuções")
        ->option_text("ARQUIVO");
    // Goes to a local string first; it reaches the device's options below only when it is not
    // empty.
    app.add_option("--activate", activation_code, "começa ativado com este código de ativação (para demonstrações)")
        ->option_text("CÓDIGO");
    app.add_option("--cnpj", options.device.cnpj, "CNPJ do contribuinte de um SAT começado com --activate")
        ->option_text("CNPJ")
        ->capture_default_str();
    // capture_default_str takes the value the field holds at this moment for the help, so a
    // default has to be set before this call.
    app.add_option("--uf", options.device.uf, "código da UF (cUF, 11 a 53) de um SAT começado com --activate")
        ->capture_default_str();
    app.add_option("--serial", options.device.serial_number, "número de série do SAT, 9 dígitos")
        ->option_text("NNNNNNNNN")
        ->capture_default_str();
    app.add_option("--emergency-code", options.device.emergency_code,
                   "código de emergência de um SAT novo (quando não há estado)")
        ->option_text("CÓDIGO");
    // TakeAll keeps every occurrence in the order given. The order matters for faults, since a
    // call takes the first one of its command that has calls left.
    app.add_option("--fault", faults, "falha de um comando, veja abaixo (repetível)")
        ->option_text("COMANDO:TIPO[:QUANTAS]")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--status", status, "campo de ConsultarStatusOperacional, veja abaixo (repetível)")
        ->option_text("CAMPO=VALOR")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_flag("--offline", options.device.offline,
                 "sem rede: os CF-e emitidos aguardam transmissão e TesteFimAFim falha (veja abaixo)");
    app.add_flag("--verbose", verbose, "uma linha por pedido na saída de erro, sem os argumentos");
    ziduve::tools::add_version_flag(app, "ziduve-emulator", nullptr);
    // A value here means the program is to end now with that status; without one the options are
    // filled in and the start goes on.
    if (const auto exit_status = ziduve::tools::parse_tool_line(app, argc, argv, usage_error,
                                                                "número inteiro esperado"))
        return *exit_status;

    // Checked even without --activate, when the code would not be used for a new activation.
    if (options.device.uf < 11 || options.device.uf > 53) return usage_error("--uf pede um código de UF de 11 a 53");
    // The folder is never created here. Testing it now reports a mistyped path before a port is
    // opened.
    if (!ini_dir.empty() && !std::filesystem::is_directory(ini_dir))
        return usage_error("--write-ini: a pasta não existe; crie-a ou indique outra");
    // Stops at the first text that does not parse; the faults before it are dropped with the rest
    // of the options.
    for (const std::string &text : faults) {
        std::string error;
        const auto fault = ziduve::emu::parse_fault(text, error);
        if (!fault) return usage_error("--fault: " + error);
        options.faults.push_back(*fault);
    }
    for (const std::string &text : status) {
        // Splits at the first '=', so the value may contain more of them: "A=b=c" gives the name
        // "A" and the value "b=c".
        const auto eq = text.find('=');
        if (eq == std::string::npos) return usage_error("--status pede CAMPO=VALOR, por exemplo NIVEL_BATERIA=BAIXO");
        std::string name = text.substr(0, eq), value = text.substr(eq + 1);
        // An empty answer means that the field is accepted; otherwise it is the reason shown to
        // the user.
        if (const std::string why = ziduve::emu::check_status_field(name, value); !why.empty())
            return usage_error("--status: " + why);
        options.device.status.emplace_back(std::move(name), std::move(value));
    }
    if (!activation_code.empty()) options.device.activation_code = activation_code;
    // Without --verbose the two callbacks keep their defaults from Options.
    if (verbose) {
        options.on_request = report;
        options.on_dropped = report_dropped;
    }
    // A line hung up by an unplug fault comes back as a fresh port, whose
    // path is printed as the first one was.
    options.replug_after = std::chrono::seconds{1};
    // The flush is needed because stdout is fully buffered when it is a pipe: a script reading the
    // paths would otherwise wait for a line that sits in the buffer.
    options.on_plugged = [](const std::string &port) {
        std::printf("%s\n", port.c_str());
        std::fflush(stdout);
    };

    // Before the emulator's thread starts. A reader of the printed ports that
    // has gone must not end the device.
    const sigset_t signals = ziduve::tools::block_stop_signals();

    try {
        // The options are moved from and must not be read after this line; ini_dir is a separate
        // variable for that reason among others usable below. The emulator lives inside the try
        // block, so it is destroyed before main returns.
        ziduve::emu::Emulator emulator(std::move(options));
        // The printed line tells a waiting script that all is ready.
        if (!ini_dir.empty()) emulator.write_ini(ini_dir);
        // Must stay after write_ini: whoever reads this line may open the ini at once.
        std::printf("%s\n", emulator.port_path().c_str());
        std::fflush(stdout);
        ziduve::tools::wait_for_stop_signal(signals);
    } catch (const std::invalid_argument &e) {
        // This handler has to come before the one for std::exception, its base class, which would
        // otherwise catch the error and return 1 instead of 2.
        return usage_error(e.what());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ziduve-emulator: %s\n", e.what());
        return 1;
    }
    return 0;
}
