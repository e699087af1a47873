// ziduve: runs one export of the SAT library from the command line.
#include <CLI/CLI.hpp>

#include <ctime>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "archive_command.h"
#include "cli.h"
#include "closeout.h"
#include "commands.h"
#include "completion.h"
#include "console.h"
#include "diagnose.h"
#include "export_calls.h"
#include "files_platform.h"
#include "hub_client.h"
#include "library_loader.h"
#include "program_version.h"
#include "usage_messages.h"
#include "ziduve.h"

namespace cli = ziduve::cli;
namespace tools = ziduve::tools;

namespace {

// These three names serve the help footer in main; the variable that a secret option falls back on
// is the one its own row in tools::COMMANDS carries.
constexpr const char *ENV_CODIGO = tools::ENV_ACTIVATION_CODE;
constexpr const char *ENV_NOVO = tools::ENV_NEW_CODE;
constexpr const char *ENV_CONF = tools::ENV_NEW_CODE_CONFIRMATION;

constexpr const char *INI_NOTE =
    "A biblioteca lê \"vezivevi.ini\" da pasta atual quando o programa começa:\n"
    "execute o ziduve na pasta que contém a configuração.";

using Kind = tools::FieldKind;

// One option of a command, as given and as resolved before the call.
struct Arg {
    // Also the key in Command::args, dashes included, so lookups must spell it in the same way.
    std::string name;  // "--CNPJ"
    Kind kind = Kind::Field;
    // Set only by Registry::secret; null for the other kinds.
    const char *env = nullptr;
    // CLI11 writes here for text options, exactly as typed, with an @arquivo still unread. Integer
    // options write to number instead.
    std::string raw;
    int number = 0;
    // Kept for its count(), which tells an option that was given with an empty value from one that
    // was not given.
    CLI::Option *option = nullptr;
    // Filled by resolve and empty until then. The pointers passed to the exports point into this
    // string, so it must not change while a call runs.
    std::string text;  // the resolved text
};

using Save = tools::SavedDocument;

// Declared ahead because the types form a circle: Command holds a SatCall, a SatCall takes a
// Values, and a Values refers to a Command.
struct Values;
using SatCall = std::function<const char *(int session, const Values &)>;
using HelperCall = std::function<int(const Values &)>;

// One subcommand with the variables that its options fill. CLI11 keeps the addresses of these
// members, so a Command must not be copied or moved once its options exist. Registry sets either
// sat or helper, never both, and main chooses the path by testing helper.
struct Command {
    std::string name;
    CLI::App *app = nullptr;
    // Points at Arg objects owned by Registry::args_; the map itself owns nothing.
    std::map<std::string, Arg *> args;
    SatCall sat;        // one of the sixteen SAT commands
    HelperCall helper;  // an export that talks to no device
    Save save = Save::None;
    // Options of every SAT command.
    int sessao = 0;
    // Stays null for helpers, since add_common_options skips them; code that handles both sorts of
    // command must test it before count().
    CLI::Option *sessao_option = nullptr;
    bool campos = false;
    bool json = false;
    // Empty means that no document is saved. It can only be filled on commands whose save is not
    // Save::None.
    std::string salvar;
    std::string porta;
    CLI::Option *porta_option = nullptr;
};

// A short-lived view of a command for the call lambdas. It holds a reference, so the Command must
// outlive it. A name that was not registered makes at() throw std::out_of_range, and text() is
// useful only after resolve has run.
struct Values {
    const Command &command;
    const char *text(const std::string &name) const { return command.args.at(name)->text.c_str(); }
    int integer(const std::string &name) const { return command.args.at(name)->number; }
};

// Builds the CLI11 subcommands and owns the storage that their options write to. It must therefore
// outlive both the parse and the call of the selected command.
class Registry {
public:
    explicit Registry(CLI::App &app) : app_(app) {}

    Command &sat(const std::string &name, const std::string &description, SatCall call, Save save = Save::None) {
        Command &c = add(name, description);
        c.sat = std::move(call);
        c.save = save;
        return c;
    }

    // The options that every SAT command has, listed after its own.
    void add_common_options() {
        // Covers only the commands registered so far, so it has to run after define_commands.
        for (Command &c : commands_) {
            c.app->add_flag("--json", c.json, "mostra a resposta como um objeto JSON, com os campos pelos nomes");
            // An empty std::function tests false, which marks a helper; helpers get --json and
            // none of the options below.
            if (!c.sat) continue;
            c.sessao_option = c.app->add_option("--sessao", c.sessao,
                                                "número de sessão do chamador (sem ele, um de GeraNumeroSessao)");
            c.app->add_flag("--campos", c.campos, "mostra os campos da resposta, um por linha, com os nomes");
            if (c.save != Save::None) c.app->add_option("--salvar", c.salvar, save_help(c.save))->option_text("PASTA");
            c.porta_option = c.app->add_option(
                "--porta", c.porta, "escolhe a porta com SetPortaSAT antes do comando (configuração PORT = API)");
        }
    }

    Command &helper(const std::string &name, const std::string &description, HelperCall call) {
        Command &c = add(name, description);
        c.helper = std::move(call);
        return c;
    }

    // A text that travels as one field of the request.
    void field(Command &c, const std::string &name, const std::string &description) {
        // CLI11 itself rejects a missing option during the parse; an @arquivo value is opened
        // later, in resolve.
        add_arg(c, name, Kind::Field, "(obrigatória) " + description + " (texto ou @arquivo)")
            ->required()
            ->option_text("TEXTO");
    }
    // A long text (a document) that may span lines.
    void document(Command &c, const std::string &name, const std::string &description) {
        add_arg(c, name, Kind::Document, "(obrigatória) " + description + " (texto ou @arquivo)")
            ->required()
            ->option_text("TEXTO");
    }
    void secret(Command &c, const std::string &name, const std::string &description, const char *env) {
        Arg *a = nullptr;
        // Not marked required(), unlike the other kinds: the value may come from the environment,
        // which CLI11 does not know here. Whether a value exists at all is settled by read_secret
        // when resolve runs.
        CLI::Option *o = add_arg(c, name, Kind::Secret,
                                 "(obrigatória) " + description + ": valor, @arquivo ou a variável " + env +
                                     " (melhor: o valor na linha de comando aparece na lista de processos)",
                                 &a);
        a->env = env;
        o->option_text("VALOR");
    }
    void integer(Command &c, const std::string &name, const std::string &description) {
        // Does not use add_arg, which binds the raw text. Binding number lets CLI11 convert the
        // value, so text that is not an integer fails in the parse, before anything is sent.
        Arg *a = &args_.emplace_back();
        a->name = name;
        a->kind = Kind::Integer;
        a->option = c.app->add_option(name, a->number, "(obrigatória) " + description)->required()->option_text("N");
        c.args[name] = a;
    }

    std::deque<Command> &commands() { return commands_; }

private:
    static std::string save_help(Save save) {
        // There is no default case, so a compiler can warn when a new Save value is left out.
        switch (save) {
        case Save::Venda: return "grava o CF-e da venda em PASTA/CFe<chave>.xml";
        case Save::Cancelamento: return "grava o CF-e de cancelamento em PASTA/CFe<chave>-cancelamento.xml";
        case Save::Teste: return "grava o CF-e do teste em PASTA/CFe<chave>-teste.xml";
        case Save::Logs: return "grava o log do SAT em PASTA/sat-log-<data e hora>.txt";
        case Save::None: break;
        }
        return {};
    }

    Command &add(const std::string &name, const std::string &description) {
        Command &c = commands_.emplace_back();
        c.name = name;
        // CLI11 copies settings such as the help flag and the formatter from the parent at this
        // moment, so app_ must be set up before commands are added.
        c.app = app_.add_subcommand(name, description);
        c.app->footer(INI_NOTE);
        // Unknown words are collected instead of thrown, so that main can report them with its own
        // message.
        c.app->allow_extras();
        // Called without a name, this removes the --help-all flag inherited from the program,
        // leaving it at the top level only.
        c.app->set_help_all_flag();
        // The pointer is used unchecked: it relies on the help flag inherited from the program.
        c.app->get_help_ptr()->group("Opções");
        return c;
    }

    // Shared by the three text kinds. out hands back the Arg to a caller that has more to set, as
    // secret does with env.
    CLI::Option *add_arg(Command &c, const std::string &name, Kind kind, const std::string &description,
                         Arg **out = nullptr) {
        Arg *a = &args_.emplace_back();
        a->name = name;
        a->kind = kind;
        a->option = c.app->add_option(name, a->raw, description);
        c.args[name] = a;
        if (out) *out = a;
        return a->option;
    }

    CLI::App &app_;
    // Both containers are deques because growing one at its end leaves existing elements where
    // they are. A vector would move them and break the addresses held by CLI11, by Command::args
    // and by the references that sat() and helper() return.
    std::deque<Command> commands_;
    std::deque<Arg> args_;
};

// A command's arguments as its options hold them, for the library's export.
class OptionArguments final : public tools::ExportArguments {
public:
    // Keeps references only. It is built as a temporary inside the call in define_commands, where
    // row and values outlive it.
    OptionArguments(const tools::CommandRow &row, const Values &values) : row_(row), values_(values) {}
    // The export asks by position and the command line is keyed by name, so the row translates:
    // place 0 becomes the option name in arguments[0], which Values then looks up.
    const char *text(std::size_t place) const override { return values_.text(row_.arguments[place].option); }
    int integer(std::size_t place) const override { return values_.integer(row_.arguments[place].option); }

private:
    const tools::CommandRow &row_;
    const Values &values_;
};

void define_commands(Registry &r) {
    for (const tools::CommandRow &row : tools::COMMANDS) {
        const SatCall call = [&row](int session, const Values &v) {
            return tools::call_export(row, session, OptionArguments(row, v));
        };
        Command &c = r.sat(row.name, row.description, call, row.saved);
        for (const tools::CommandArgument &a : row.args()) {
            switch (a.kind) {
            case tools::FieldKind::Integer: r.integer(c, a.option, a.help); break;
            case tools::FieldKind::Field: r.field(c, a.option, a.help); break;
            case tools::FieldKind::Document: r.document(c, a.option, a.help); break;
            case tools::FieldKind::Secret: r.secret(c, a.option, a.help, a.env); break;
            }
        }
    }

    Command *c = nullptr;
    auto print = [](const Values &v, const char *text) {
        std::string out = text ? text : "";
        if (v.command.json) out = cli::helper_json(v.command.name, out);
        return cli::write_output(out) ? cli::EXIT_SUCESSO : cli::EXIT_ERRO_ARQUIVO;
    };
    r.helper("Base64ToAscii", "documento decodificado da última venda, cancelamento ou log (deste processo)",
             [print](const Values &v) { return print(v, Base64ToAscii()); });
    r.helper("GetMapaPortasSAT", "portas dos SAT conectados",
             [print](const Values &v) { return print(v, GetMapaPortasSAT()); });
    r.helper("GetPortaSAT", "porta em uso", [print](const Values &v) { return print(v, GetPortaSAT()); });
    r.helper("VersaoLib", "versão da biblioteca", [print](const Values &v) { return print(v, VersaoLib()); });
    r.helper("GeraNumeroSessao", "um número de sessão novo",
             [print](const Values &v) { return print(v, std::to_string(GeraNumeroSessao()).c_str()); });
    c = &r.helper("SetPortaSAT", "escolhe e abre a porta (configuração PORT = API)", [](const Values &v) {
        int status = cli::exit_status_for_set_porta(SetPortaSAT(v.text("--porta")));
        const std::string text = status == cli::EXIT_SUCESSO ? "0" : "-1";
        if (!cli::write_output(v.command.json ? cli::helper_json(v.command.name, text) : text) &&
            status == cli::EXIT_SUCESSO)
            status = cli::EXIT_ERRO_ARQUIVO;
        return status;
    });
    r.field(*c, "--porta", "nome da porta, por exemplo /dev/ttyACM0 ou COM3");

    c = &r.helper("diagnostico", "verifica configuração, SAT no USB, porta, permissões, udev e biblioteca",
                  [](const Values &v) { return cli::run_diagnosis(v.command.json); });
    cli::describe_diagnosis(*c->app);
    c = &r.helper(cli::LAST_REPLY_COMMAND, "a última chamada deste caixa, do diário do hub (só com --hub)",
                  [](const Values &) -> int {
                      throw cli::UsageError(std::string(cli::LAST_REPLY_COMMAND) + " só vale com --hub");
                  });
    c->app->add_flag("--campos", c->campos, "mostra os campos da resposta, um por linha, com os nomes");
}

// Integer options are the only ones that convert.
std::string usage_message(const CLI::ParseError &e) { return tools::usage_message(e, "número inteiro esperado"); }

// --hub, --token, --hub-ca and --caixa: a command through a ziduve-hub.
void add_hub_options(CLI::App &app, cli::HubOptions &o) {
    // CLI11 writes to the members of o during the parse, so o must live until then; main declares
    // it ahead of the parse.
    app.add_option("--hub", o.url,
                   "executa o comando por um ziduve-hub (https://máquina:porta; http:// só no modo de "
                   "compatibilidade do hub)")
        ->option_text("URL");
    app.add_option("--token", o.token, "@ARQUIVO com o token deste caixa no hub (ou a variável ZIDUVE_HUB_TOKEN)")
        ->option_text("@ARQUIVO");
    app.add_option("--hub-ca", o.ca_file,
                   "certificado do hub (ou da sua autoridade), quando não é de uma AC do sistema")
        ->option_text("ARQUIVO");
    app.add_option("--caixa", o.checkout, "número do caixa no hub (0 a 999)")->option_text("N");
}

// Prints the message and points to the relevant help: with "VersaoLib" the hint reads "Use: ziduve
// VersaoLib --help", and with an empty command it names the general help. Usage errors share the
// status of library errors.
int usage_error(const std::string &message, const std::string &command) {
    std::cerr << "ziduve: " << message << "\n"
              << "Use: ziduve " << (command.empty() ? "" : command + " ") << "--help\n";
    return cli::EXIT_ERRO_LIB;
}

using tools::extras_message;

// What is left on the line, with the known option most like an unknown
// one (the command's or the tool's own).
std::string leftovers_message(const std::vector<std::string> &rest, const CLI::App &top, const CLI::App *command) {
    std::string message = extras_message(rest);
    for (const std::string &x : rest) {
        if (x.rfind("--", 0) != 0) {
            if (x.size() > 1 && x[0] == '-') break;  // the short option is the one named
            continue;
        }
        std::vector<std::string> known;
        for (const CLI::App *a : {command, &top})
            if (a != nullptr)
                for (const CLI::Option *o : a->get_options())
                    for (const std::string &name : o->get_lnames()) known.push_back("--" + name);
        const std::string typed = x.substr(0, x.find('='));
        const std::string like = cli::closest_name(typed, known);
        // The tool's own options (--hub, --version) are known before the command only.
        if (like == typed) message += "\nEssa opção vai antes do comando";
        else if (!like.empty()) message += "\nA mais parecida: " + like;
        break;
    }
    return message;
}

void resolve(Command &c) {
    for (auto &[name, a] : c.args) {
        switch (a->kind) {
        case Kind::Field: a->text = cli::read_text_argument(name, a->raw, true); break;
        case Kind::Document: a->text = cli::read_text_argument(name, a->raw, false); break;
        case Kind::Secret: {
            std::optional<std::string> given;
            if (a->option->count() > 0) given = a->raw;
            a->text = cli::read_secret(name, given, a->env);
            break;
        }
        case Kind::Integer: break;
        }
    }
    if (!c.salvar.empty()) cli::prepare_output_dir(cli::files::path_from_utf8(c.salvar));
}

std::string stamp_now() {
    std::string name = cli::log_file_name(std::time(nullptr));  // sat-log-<stamp>.txt
    // Cuts away "sat-log-" (8 characters) and ".txt" (4), hence size minus 12: a name of 27
    // characters leaves the 15 in the middle. A change to the pattern of log_file_name must be
    // matched here.
    return name.substr(8, name.size() - 12);
}

// Writes the document that a successful reply carries; 0 or 3.
int save_documents(const Command &c, const std::string &reply) {
    std::string content;
    std::string name;
    auto cfe_name = [&](const char *suffix) {
        std::optional<std::string> key = cli::reply_field(c.name, reply, "chaveConsulta");
        std::optional<std::string> file = cli::cfe_file_name(key.value_or(""), suffix);
        if (file) return *file;
        std::string fallback = "CFe-" + stamp_now() + suffix + ".xml";
        std::cerr << "ziduve: chave de consulta ausente ou inválida na resposta; o documento vai como " << fallback
                  << "\n";
        return fallback;
    };
    switch (c.save) {
    case Save::Venda:
    case Save::Cancelamento:
        content = Base64ToAscii() ? Base64ToAscii() : "";
        name = cfe_name(c.save == Save::Venda ? "" : "-cancelamento");
        break;
    case Save::Teste: {
        std::optional<std::string> b64 = cli::reply_field(c.name, reply, "arquivoCFeBase64");
        std::optional<std::string> xml = b64 ? cli::decode_base64(*b64) : std::nullopt;
        if (!xml) {
            std::cerr << "ziduve: arquivoCFeBase64 ausente ou inválido; nada foi salvo\n";
            return cli::EXIT_ERRO_ARQUIVO;
        }
        content = *xml;
        name = cfe_name("-teste");
        break;
    }
    case Save::Logs:
        content = Base64ToAscii() ? Base64ToAscii() : "";
        name = cli::log_file_name(std::time(nullptr));
        break;
    case Save::None: return cli::EXIT_SUCESSO;
    }
    if (content.empty()) {
        std::cerr << "ziduve: a resposta não trouxe documento; nada foi salvo\n";
        return cli::EXIT_ERRO_ARQUIVO;
    }
    try {
        std::filesystem::path path = cli::save_document(cli::files::path_from_utf8(c.salvar), name, content);
        std::cerr << "ziduve: salvo em " << cli::files::path_text(path) << "\n";
    } catch (const std::exception &e) {
        std::cerr << "ziduve: " << e.what() << "\n";
        return cli::EXIT_ERRO_ARQUIVO;
    }
    return cli::EXIT_SUCESSO;
}

int run_sat(Command &c) {
    // Read before the library loads: the reader's error callback is one for
    // the whole process, and the library's own must be the one it keeps.
    const bool on_terminal = cli::error_output_is_terminal();
    const int limit = on_terminal ? cli::reply_timeout_seconds(c.name) : 0;
    if (c.porta_option->count() > 0) {
        std::string porta = cli::read_text_argument("--porta", c.porta, true);
        if (SetPortaSAT(porta.c_str()) != 0) {
            std::cerr << "ziduve: SetPortaSAT não abriu a porta " << porta
                      << " (a configuração precisa de PORT = API)\n";
            return cli::EXIT_ERRO_LIB;
        }
    }
    int session = c.sessao_option->count() > 0 ? c.sessao : GeraNumeroSessao();

    const char *result = nullptr;
    {
        cli::WaitTicker ticker(on_terminal, "o SAT", limit);
        result = c.sat(session, Values{c});
    }
    if (result == nullptr) {
        std::cerr << "ziduve: a biblioteca recusou o comando (resultado NULL)\n";
        return cli::EXIT_ERRO_LIB;
    }
    const std::string reply = result;  // the library's storage lasts until its next call
    const int status = cli::show_reply(c.name, reply, cli::output_mode(c.campos, c.json), !c.salvar.empty(),
                                       [&] { return save_documents(c, reply); });
    cli::explain_failure(c.name, reply);
    return status;
}

// The command as given, for the hub path (which resolves it itself).
cli::HubCommand hub_command(const Command &c) {
    // Filled by position, so the order must follow the members of HubCommand. The two closing
    // false values are placeholders, set just below.
    cli::HubCommand h{c.name, {}, static_cast<bool>(c.sat), cli::output_mode(c.campos, c.json), c.salvar, false, false};
    // Only options that were given are copied, as typed: an @arquivo is still a name here, and a
    // secret left to the environment is absent from the map.
    for (const auto &[name, a] : c.args)
        if (a->option->count() > 0) h.values[name] = a->kind == Kind::Integer ? std::to_string(a->number) : a->raw;
    // The pointer test comes first because helpers have no such option.
    h.sessao_given = c.sessao_option && c.sessao_option->count() > 0;
    h.porta_given = c.porta_option && c.porta_option->count() > 0;
    return h;
}

}  // namespace

int main(int argc, char **argv) {
    cli::prepare_console();
    cli::ProgramArguments arguments(argc, argv);
    // No version here: the help must not load the library (VersaoLib tells it).
    CLI::App app{"ziduve: executa um comando do SAT-CF-e pela biblioteca ou por um ziduve-hub", "ziduve"};
    tools::portuguese_help(app);
    app.set_help_all_flag("--help-all", "mostra a ajuda de todos os comandos");
    app.get_formatter()->column_width(34);
    app.footer(std::string(INI_NOTE) +
               "\n\n"
               "Textos: qualquer opção de texto aceita @arquivo para ler o valor de um arquivo\n"
               "(quebras de linha no fim são removidas; @@ no início vale um @ literal).\n"
               "Códigos de ativação: --codigoDeAtivacao, --CodAtivacao, --codativacao e --CodigoAtivacao\n"
               "vêm também de " +
               ENV_CODIGO + ";\n--novoCodigo e --confNovoCodigo de " + ENV_NOVO + " e " + ENV_CONF +
               " (o valor de uma variável é\nsempre o próprio código, nunca @arquivo).\n"
               "Prefira a variável ou @arquivo: o valor na linha de comando aparece na lista de processos.\n"
               "A resposta vai para a saída padrão; mensagens do ziduve, para a saída de erro.\n\n"
               "Código de saída: 0 sucesso (código da resposta terminado em 000), 1 código de erro do SAT,\n"
               "2 erro da biblioteca (porta, tempo esgotado, compressão, resultado NULL) ou de uso,\n"
               "3 comando bem-sucedido, mas a resposta não pôde ser escrita na saída padrão ou o documento\n"
               "de --salvar não pôde ser gravado.\n"
               "SetPortaSAT: 0 quando a porta abriu, 2 caso contrário.");
    app.allow_extras();
    // The library is named, not loaded: its load reads vezivevi.ini and may open the port.
    tools::add_version_flag(app, "ziduve", [] {
        return "biblioteca: " + cli::library_file() + ", carregada só pelos comandos locais (ziduve VersaoLib)";
    });
    // Hidden: the build writes the bash completion with it.
    app.add_flag_callback("--completar-bash",
                          [&app] {
                              std::cout << cli::bash_completion(app) << std::flush;
                              std::exit(cli::EXIT_SUCESSO);
                          })
        ->group("");

    cli::HubOptions hub_options;
    add_hub_options(app, hub_options);

    Registry registry(app);
    define_commands(registry);
    registry.add_common_options();
    for (Command &c : registry.commands()) c.app->group("Comandos");
    const cli::CloseoutCommand closeout(app);
    const cli::ArchiveCommand archive_command(app);

    try {
        app.parse(arguments.count(), arguments.values());
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::string command;
        const CLI::App *command_app = nullptr;
        for (Command &c : registry.commands())
            if (c.app->parsed()) {
                command = c.name;
                command_app = c.app;
            }
        if (closeout.chosen()) command = "encerramento";
        if (command.empty()) command = archive_command.chosen();
        // A required option missing because its name was mistyped: the typo is the news.
        const std::vector<std::string> rest = app.remaining(true);
        if (dynamic_cast<const CLI::RequiredError *>(&e) && !rest.empty() && rest.front().rfind("--", 0) == 0)
            return usage_error(leftovers_message(rest, app, command_app), command);
        return usage_error(usage_message(e), command);
    }
    if (closeout.chosen()) {
        if (std::vector<std::string> rest = app.remaining(true); !rest.empty())
            return usage_error(extras_message(rest), "encerramento");
        try {
            return closeout.run(hub_options);
        } catch (const cli::UsageError &e) {
            return usage_error(e.what(), "encerramento");
        }
    }
    if (const std::string archive = archive_command.chosen(); !archive.empty()) try {
            if (std::vector<std::string> rest = app.remaining(true); !rest.empty())
                return usage_error(extras_message(rest), archive);
            return archive_command.run(hub_options.active());
        } catch (const cli::UsageError &e) {
            return usage_error(e.what(), archive);
        }

    Command *selected = nullptr;
    for (Command &c : registry.commands())
        if (c.app->parsed()) selected = &c;
    if (selected == nullptr) {
        std::vector<std::string> rest = app.remaining(true);
        // Not repeated: the word may be a code typed in the command's place.
        if (!rest.empty() && rest.front().rfind('-', 0) != 0) {
            std::vector<std::string> known;
            for (const Command &c : registry.commands()) known.push_back(c.name);
            const std::string like = cli::closest_name(rest.front(), known);
            return usage_error(like.empty() ? "comando desconhecido" : "comando desconhecido\nO mais parecido: " + like,
                               "");
        }
        return usage_error(rest.empty() ? "indique um comando" : leftovers_message(rest, app, nullptr), "");
    }
    if (std::vector<std::string> rest = app.remaining(true); !rest.empty())
        return usage_error(leftovers_message(rest, app, selected->app), selected->name);

    try {
        if (hub_options.active()) return cli::run_through_hub(hub_options, hub_command(*selected));
        resolve(*selected);
        if (selected->helper) return selected->helper(Values{*selected});
        return run_sat(*selected);
    } catch (const cli::UsageError &e) {
        return usage_error(e.what(), selected->name);
    }
}
