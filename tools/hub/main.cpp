// ziduve-hub: one SAT device shared by a shop's checkouts over the network.
// Owns the device through the library, calls it from one thread in the
// order the requests arrive, and journals every call and reply.
#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "activation_code.h"
#include "archive.h"
#include "archive_writer.h"
#include "cfe_export.h"
#include "cfe_verify.h"
#include "config.h"
#include "device_line.h"
#include "instance_lock.h"
#include "journal.h"
#include "monitoring.h"
#include "program_version.h"
#include "server.h"
#include "stop_signals.h"
#include "usage_messages.h"
#include "ziduve.h"

namespace hub = ziduve::hub;

namespace {

// A command line it refuses exits like settings it refuses.
int usage_error(const std::string &message) {
    std::fprintf(stderr, "ziduve-hub: %s\nUse: ziduve-hub --help\n", message.c_str());
    // The same status exit_status_of gives a ConfigError. It is returned instead of exiting here,
    // so a caller inside exit_status_of still unwinds its objects, and parse_tool_line can take
    // the function as its error callback.
    return 2;
}

// The file's settings (none without --config) with the line's over them.
hub::Settings settings_of(const std::string &config_file, const hub::CommandLine &cl) {
    hub::Settings settings = config_file.empty() ? hub::Settings{} : hub::load_settings(config_file);
    // Applied after the file is loaded, so that an option on the command line wins over the same
    // setting in the file. hub::validate is not called here: the hub's own run calls it, the
    // subcommands go on without it.
    hub::apply(settings, cl);
    return settings;
}

hub::Archive archive_of(const hub::Settings &settings) {
    // Without archive_dir the archive's place follows from the journal's path, so --diario moves
    // both. The hub and the subcommands all resolve it here, and so look in the same directory
    // when given the same settings.
    return hub::Archive(settings.archive_dir.empty() ? hub::default_archive_dir(settings.journal_file)
                                                     : std::filesystem::path(settings.archive_dir));
}

// Runs `step` for its exit status; settings it refuses exit 2, any other
// failure 1, each said on the error output.
template <class Step>
int exit_status_of(Step step) {
    try {
        // When the step throws, its locals are destroyed before a handler below runs, so by the
        // time the message is printed the lock, the server and the journal of a failed start are
        // already gone.
        return step();
    } catch (const hub::ConfigError &e) {
        // Handlers are tried in order, so this one has to stand before the general one for refused
        // settings to exit 2 and not 1.
        std::fprintf(stderr, "ziduve-hub: %s\n", e.what());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ziduve-hub: %s\n", e.what());
        return 1;
    }
}

}  // namespace

// Runs one of three modes, tried in this order: a subcommand (verificar or exportar),
// --novo-token, then the hub itself. The first two return before signals are blocked and before an
// address is bound or a device line is built.
int main(int argc, char **argv) {
    CLI::App app{"ziduve-hub: compartilha um SAT entre os caixas da loja pela rede (" + std::string(VersaoLib()) + ")",
                 "ziduve-hub"};
    // Defaults are copied into an option when it is added, so this has to come before the help
    // flag and the options below for them to be listed under this heading.
    app.option_defaults()->group("Opções");
    app.set_help_flag("-h,--help", "mostra esta ajuda e sai");
    app.get_formatter()->label("Usage", "Uso");
    app.get_formatter()->label("OPTIONS", "OPÇÕES");
    app.get_formatter()->label("Subcommands", "Subcomandos");
    app.get_formatter()->label("SUBCOMMAND", "SUBCOMANDO");
    app.footer(
        "Execute na pasta que contém o vezivevi.ini da biblioteca.\n"
        "Início rápido (clientes sem TLS, só o endereço dado, como caixa 1):\n"
        "  ziduve-hub --listen 127.0.0.1:8080 --codigo-ativacao @ARQUIVO --compat 127.0.0.1=1\n"
        "O código de ativação vem de @ARQUIVO ou da variável ZIDUVE_CODIGO_ATIVACAO, nunca da linha de comando.");
    // The options below keep references to these variables and fill them during parsing. Until
    // parse_tool_line has run they hold just their initial values.
    std::string config_file;
    hub::CommandLine cl;
    bool make_token = false;
    app.add_option("--config", config_file, "arquivo de configuração (JSON)")->option_text("ARQUIVO");
    app.add_option("--listen", cl.listen,
                   "endereço:porta a escutar (o do modo sem TLS quando --compat é dado; senão o do TLS)")
        ->option_text("ENDEREÇO:PORTA");
    app.add_option("--codigo-ativacao", cl.activation_code, "@ARQUIVO com o código de ativação do SAT")
        ->option_text("@ARQUIVO");
    app.add_option("--compat", cl.compat,
                   "liga o modo sem TLS para este endereço de cliente, como este caixa (repetível)")
        ->option_text("ENDEREÇO=CAIXA");
    app.add_option("--compat-admin", cl.compat_admin,
                   "dá a este endereço de --compat o papel administracao (repetível; sem ele, só venda)")
        ->option_text("ENDEREÇO");
    app.add_option("--certificado", cl.certificate_file, "certificado TLS (PEM, com a cadeia)")->option_text("ARQUIVO");
    app.add_option("--chave", cl.key_file, "chave privada TLS (PEM)")->option_text("ARQUIVO");
    app.add_option("--diario", cl.journal_file, "arquivo SQLite do diário")->option_text("ARQUIVO");
    ziduve::tools::add_version_flag(app, "ziduve-hub", [] { return "biblioteca: " + std::string(VersaoLib()); });
    app.add_flag("--novo-token", make_token,
                 "gera um token de caixa e mostra-o com o SHA-256 que vai na configuração, e sai");
    // The initial "venda" is both the role used when --papel is left out and, further down, the
    // sign that it was not given.
    std::string token_file, token_role = "venda";
    app.add_option("--saida", token_file,
                   "com --novo-token: grava o token neste arquivo (modo 0600, o do --token @ARQUIVO do ziduve) e "
                   "mostra só a entrada do hub.json")
        ->option_text("ARQUIVO");
    app.add_option("--papel", token_role,
                   "com --novo-token --saida: o papel da entrada (venda, administracao, monitor)")
        ->option_text("PAPEL");
    // Subcommands on the hub's files; the options above (--config, --diario) name them.
    app.fallthrough();
    // A subcommand copies the fallthrough setting from its parent when it is created, so both have
    // to be added after the call above. With it, "verificar --config hub.json" hands --config on
    // to the main options.
    CLI::App *verify = app.add_subcommand(
        "verificar",
        "confere se cada venda e cancelamento do diário tem o seu documento no arquivo de CF-e e se cada "
        "documento do arquivo está íntegro (XML, assinatura, chave, nome), e sai");
    CLI::App *pack = app.add_subcommand(
        "exportar", "grava num zip os documentos do arquivo de CF-e emitidos num período, com um índice CSV, e sai");
    // Their help in Portuguese too, headed as such.
    for (CLI::App *sub : {verify, pack}) {
        ziduve::tools::portuguese_help(*sub);
        sub->group("Subcomandos");
    }
    std::string from, to, output;
    // A required option of a subcommand is demanded when that subcommand is used, so verificar and
    // the hub's own run do not ask for dates.
    pack->add_option("--de", from, "primeiro dia (AAAA-MM-DD)")->option_text("AAAA-MM-DD")->required();
    pack->add_option("--ate", to, "último dia (AAAA-MM-DD)")->option_text("AAAA-MM-DD")->required();
    // Not the same option as the --saida of --novo-token: written after "exportar", it is matched
    // here first and fills output, leaving token_file empty.
    pack->add_option("--saida", output, "o arquivo zip a gravar")->option_text("ARQUIVO.zip")->required();
    // A status that is present ends the program here, with nothing yet read from the settings or
    // the journal.
    if (const auto status = ziduve::tools::parse_tool_line(app, argc, argv, usage_error)) return *status;

    if (verify->parsed() || pack->parsed()) {
        return exit_status_of([&] {
            const hub::Settings settings = settings_of(config_file, cl);
            const hub::Archive archive = archive_of(settings);
            if (pack->parsed()) {
                // Dates written as AAAA-MM-DD sort as text in calendar order, so a plain string
                // comparison is enough once both have the right form: "2024-01-31" comes before
                // "2024-02-01". Equal dates pass and export a single day.
                if (!ziduve::archive::is_export_date(from) || !ziduve::archive::is_export_date(to) || from > to)
                    return usage_error("--de e --ate devem ser datas AAAA-MM-DD, --de antes de --ate");
                const std::size_t count = ziduve::archive::export_documents(archive.root(), from, to, output);
                std::printf("ziduve-hub: %zu documento(s) de %s a %s em %s\n", count, from.c_str(), to.c_str(),
                            output.c_str());
                return 0;
            }
            hub::Journal journal(settings.journal_file, {}, hub::JournalAccess::Inspect);
            const std::vector<hub::JournalEntry> replies = journal.fiscal_replies();
            // This direction goes from the journal to the archive and finds replies whose document
            // is missing or wrong. The check further down starts from the archived files instead,
            // so each can find what the other cannot.
            const std::vector<hub::MissingDocument> missing = hub::verify_archive(replies, archive);
            for (const hub::MissingDocument &m : missing)
                std::printf("%s: %s (caixa %d, sessão %06d)\n", m.problem.c_str(), m.path.c_str(), m.checkout,
                            m.session);
            // A sale or cancellation a crash cut off and the device was not yet asked about.
            const std::vector<hub::JournalEntry> unsettled = journal.unsettled_fiscal_calls();
            for (const hub::JournalEntry &e : unsettled) {
                // Joins the call's session numbers for the message: sessions 12 and 13 become "12,
                // 13", without the zero padding used in the lines above.
                std::string sessions;
                for (const int session : e.sessions)
                    sessions += (sessions.empty() ? "" : ", ") + std::to_string(session);
                std::printf(
                    "nao_resolvida: %s interrompida (caixa %d, sessões %s); inicie o ziduve-hub com o SAT "
                    "ligado para resolvê-la\n",
                    e.method.c_str(), e.checkout, sessions.c_str());
            }
            std::printf(
                "ziduve-hub: %zu documento(s) no diário, %zu com problema no arquivo %s, %zu chamada(s) "
                "fiscal(is) não resolvida(s)\n",
                replies.size(), missing.size(), archive.root().c_str(), unsettled.size());
            // Each archived document checked as `ziduve arquivo verificar` does; the
            // series is not, the hub's archive holding only what passed through it.
            ziduve::archive::VerifyReport checked;
            std::error_code ec;
            ziduve::archive::VerifyOptions options;
            options.check_series = false;
            // The error_code overload gives false instead of throwing when the path cannot be
            // examined. A directory that does not exist yet then leaves the report as constructed,
            // and the command still prints its totals.
            if (std::filesystem::is_directory(archive.root(), ec))
                checked = ziduve::archive::verify(archive.root(), options);
            for (const ziduve::archive::Problem &p : checked.problems) std::printf("%s\n", p.text.c_str());
            std::printf("ziduve-hub: %zu documento(s) no arquivo, %zu problema(s) nos documentos\n", checked.documents,
                        checked.problems.size());
            // For scripts, 0 needs all three results to be good. One unsettled call gives 1 even
            // when every document is present and sound.
            return missing.empty() && unsettled.empty() && checked.sound() ? 0 : 1;
        });
    }

    // A subcommand has returned by now, so the --saida of exportar never reaches this test. A role
    // other than the default shows that --papel was given.
    if (!make_token && (!token_file.empty() || token_role != "venda"))
        return usage_error("--saida e --papel valem só com --novo-token");
    if (make_token) {
        const std::string token = hub::new_token();
        const hub::TokenHash hash = hub::hash_token(token);
        const std::string hex = hub::to_hex(hash.data(), hash.size());
        // Without a file the token itself is printed, together with its hash. With one, the token
        // goes to the file and the output carries just the hash, so the token stays out of a
        // terminal's or script's captured output.
        if (token_file.empty()) {
            std::printf("token:  %s\nsha256: %s\n", token.c_str(), hex.c_str());
            return 0;
        }
        // Checked before the file is created, so a mistyped role leaves no file behind to block
        // the next attempt.
        if (token_role != "venda" && token_role != "administracao" && token_role != "monitor")
            return usage_error("--papel: venda, administracao ou monitor");
        // A new file only: one that exists may hold a token in use.
        const int fd = ::open(token_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Saved at once, because later library calls, fprintf among them, may change errno.
            const int error = errno;
            std::fprintf(stderr, "ziduve-hub: --saida %s: %s\n", token_file.c_str(),
                         error == EEXIST ? "o arquivo já existe (pode ser um token em uso): apague-o ou escolha outro"
                                         : std::strerror(error));
            return 1;
        }
        const std::string line = token + "\n";
        // A short write counts as a failure too: if the disk fills after part of the line, the
        // file would hold a truncated token.
        const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        // close comes first in the condition so that it runs even after a failed write. It can
        // itself report a write error, and in either case the file is removed, which also lets the
        // same name be used again.
        if (::close(fd) != 0 || !written) {
            std::fprintf(stderr, "ziduve-hub: --saida %s: não foi possível gravar o token\n", token_file.c_str());
            ::unlink(token_file.c_str());
            return 1;
        }
        // The entry for "tokens" on standard output, for a script to take.
        std::printf("{ \"sha256\": \"%s\", \"papel\": \"%s\" }\n", hex.c_str(), token_role.c_str());
        // Sent to the error output so that standard output carries nothing but the entry.
        std::fprintf(stderr,
                     "ziduve-hub: token gravado em %s (modo 0600); a linha acima vai em \"tokens\" do hub.json, "
                     "com o número do caixa: \"1\": { ... }\n",
                     token_file.c_str());
        return 0;
    }

    // Before any thread starts. A client gone mid-reply must not end the hub.
    const sigset_t signals = ziduve::tools::block_stop_signals();
    // A file-size limit must fail the journal's write (answered 503), not end the hub.
    signal(SIGXFSZ, SIG_IGN);

    // The order of the declarations below matters: later objects hold references or pointers to
    // earlier ones, and destruction runs in reverse. The lock is declared before the journal, so
    // it is still held while the journal is destroyed.
    return exit_status_of([&] {
        const hub::Settings settings = settings_of(config_file, cl);
        // Comes before the lock, the addresses and the journal, so refused settings exit 2 without
        // having touched them.
        hub::validate(settings);
        hub::ActivationCode code(settings.activation_code_file, hub::ENV_ACTIVATION_CODE);
        // One hub per journal and per address, found out before the journal
        // opens (a second hub would mark the first's calls in progress as
        // interrupted) and before the device is asked anything.
        hub::InstanceLock lock(settings.journal_file);
        hub::HubServer server(settings);
        // Taking the addresses is kept apart from serving them, which begins with server.start
        // below, once the journal and the device line exist. The URLs are kept until then to be
        // printed.
        const std::vector<std::string> urls = server.bind();
        hub::Journal journal(settings.journal_file, {settings.journal_days, settings.journal_megabytes});
        if (journal.interrupted_at_open() > 0)
            std::fprintf(stderr,
                         "%s ziduve-hub: %d chamada(s) sem resposta de uma execução anterior marcadas como "
                         "interrompidas\n",
                         hub::utc_now().c_str(), journal.interrupted_at_open());
        const hub::Archive archive = archive_of(settings);
        hub::ArchiveWriter archive_writer(journal, archive);
        hub::Monitoring monitoring(settings);
        // The lambda holds a reference, so each call reads the writer's counts at that moment and
        // not those at startup.
        monitoring.watch_archive([&archive_writer] {
            return hub::ArchiveState{archive_writer.pending(), archive_writer.failures()};
        });
        // Settles the fiscal calls a crash interrupted before anything is served.
        hub::DeviceLine device(journal, code, settings.queue_max, &archive_writer, monitoring.line_hooks());
        // Registered separately from the hooks passed above because the queue's depth can be asked
        // for only once the device line exists.
        monitoring.watch_queue([&device] { return device.queue_depth(); });
        server.start(device, journal, code, &monitoring);
        // The printed lines tell a waiting script where the hub listens.
        for (const std::string &url : urls) std::printf("ziduve-hub: escutando %s\n", url.c_str());
        // Standard output is fully buffered when it goes to a pipe or file. Without the flush a
        // script waiting for these lines could wait as long as the hub runs.
        std::fflush(stdout);

        // The main thread sleeps here while other threads do the work. The signals were blocked
        // before those threads were started, so they inherit the mask and a stop signal is left
        // for this wait to collect.
        ziduve::tools::wait_for_stop_signal(signals);
        std::fprintf(stderr, "%s ziduve-hub: parando (o comando em andamento termina)\n", hub::utc_now().c_str());
        // The device line holds a pointer to the archive writer, so it stops first and the writer
        // after it. The server comes last: its listeners let each connection finish the request it
        // is in, so answers can still go out meanwhile.
        device.stop();
        archive_writer.stop();
        server.stop();
        return 0;
    });
}
