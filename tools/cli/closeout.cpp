// ziduve encerramento: the device's state, its log, the archive's check and
// manifest, and the steps left, each told with what to do.
#include "closeout.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>

#include "access_key.h"
#include "cfe_layout.h"
#include "cfe_verify.h"
#include "cli.h"
#include "commands.h"
#include "console.h"
#include "device_time.h"
#include "diagnose.h"
#include "files_platform.h"
#include "hub_client.h"
#include "library_loader.h"
#include "ziduve.h"

namespace ziduve::cli {

namespace {

namespace fs = std::filesystem;

constexpr const char *COMMAND = "encerramento";
// Serves both as the command sent to the device and as the name under which field_of() looks up
// reply fields, so the text must stay exactly the command's name.
constexpr const char *STATUS = "ConsultarStatusOperacional";
constexpr const char *LOGS = "ExtrairLogs";
constexpr const char *CODE_OPTION = "--codigoDeAtivacao";
// Relative to the archive folder. The help text and the steps for the shop spell out "logs/"
// themselves, so a change here must be made there too.
constexpr const char *LOG_FOLDER = "logs";
// Problem lines shown before the rest is only counted.
constexpr std::size_t SHOWN_PROBLEMS = 20;
// In seconds, since it is compared with std::difftime results and used to split durations.
constexpr long DAY = 86400;

// ---- The device, here or through a hub -----------------------------------

class DeviceLink {
public:
    // Virtual because run() owns the chosen device through a unique_ptr to this base class.
    virtual ~DeviceLink() = default;
    // The device's reply (a result code and its fields), or nullopt when
    // none came; failure() says why.
    virtual std::optional<std::string> ask(const char *command) = 0;
    // Meaningful only right after ask() returned nullopt: a later successful ask() does not clear
    // the text.
    const std::string &failure() const { return failure_; }
    // What to do when no reply came.
    virtual std::string when_silent() const = 0;

protected:
    // Each implementation must set this before it returns nullopt, because check_device() and
    // save_log() put it in the finding as the whole explanation.
    std::string failure_;
};

// Talks to the device through the library in this process. The activation code is held for the
// life of the object because every command needs it.
class LocalDevice final : public DeviceLink {
public:
    // Members initialise in the order they are declared, so on_terminal_ must stay declared before
    // the two limits that test it. When error output is not a terminal, both limits are 0 and the
    // timeouts are not read at all.
    explicit LocalDevice(std::string code)
        : code_(std::move(code)),
          on_terminal_(error_output_is_terminal()),
          // Read before the library loads (its reader's callback is one per process).
          status_limit_(on_terminal_ ? reply_timeout_seconds(STATUS) : 0),
          logs_limit_(on_terminal_ ? reply_timeout_seconds(LOGS) : 0) {}

    // Returns the reply text for anything the device itself said, refusals included; the caller
    // judges the result code. nullopt is kept for a library that does not load, a NULL result, or
    // a reply that exit_status_for_reply() classes as a library error.
    std::optional<std::string> ask(const char *command) override {
        std::string error;
        if (!load_library(error)) {
            failure_ = "a biblioteca " + library_file() + " não carrega: " + error;
            return std::nullopt;
        }
        // A two-way choice: whatever is not the status command is sent as ExtrairLogs. A third
        // command would need its own branch here, in the limit passed to the ticker and in the
        // call below.
        const bool status = std::string_view(command) == STATUS;
        const char *reply = nullptr;
        {
            // The enclosing block limits the ticker's life to the call, so it is destroyed before
            // any failure is explained on the error output.
            WaitTicker ticker(on_terminal_, "o SAT", status ? status_limit_ : logs_limit_);
            const int session = GeraNumeroSessao();
            reply = status ? ConsultarStatusOperacional(session, code_.c_str()) : ExtrairLogs(session, code_.c_str());
        }
        // Must come before the std::string is built below, since constructing one from a null
        // pointer is undefined behaviour.
        if (reply == nullptr) {
            failure_ = "a biblioteca recusou o comando (resultado NULL)";
            return std::nullopt;
        }
        // Copied at once, so that what is returned does not depend on how long the library keeps
        // its buffer.
        const std::string text = reply;
        if (exit_status_for_reply(reply) == EXIT_ERRO_LIB) {
            failure_ = "sem resposta do SAT a " + std::string(command) + ": \"" + text + "\"";
            explain_failure(command, text);
            return std::nullopt;
        }
        return text;
    }

    std::string when_silent() const override {
        return "verifique que o SAT está ligado e conectado e que vezivevi.ini desta pasta aponta a porta dele; veja "
               "`ziduve diagnostico`";
    }

private:
    std::string code_;
    bool on_terminal_;
    int status_limit_, logs_limit_;
};

// Sends the same two commands through the hub. No activation code is passed along, which is why
// run() rejects the option for one together with --hub.
class HubDevice final : public DeviceLink {
public:
    explicit HubDevice(const HubOptions &options) : options_(options) {}

    std::optional<std::string> ask(const char *command) override {
        std::optional<std::string> reply;
        // The values are matched to the fields by position, so a change to the order of
        // HubCommand's fields must be followed here.
        HubCommand call{command, {}, true, Output::Plain, {}};
        // The sink holds a reference to the local reply, so the call object must not be used after
        // this function returns.
        call.reply_sink = [&reply](const std::string &text) { reply = text; };
        // Both tests are needed: a successful status with no text delivered to the sink still
        // counts as no reply, and the dereference below relies on that.
        if (run_through_hub(options_, call) != EXIT_SUCESSO || !reply) {
            failure_ = "o hub não deu a resposta de " + std::string(command) + " (o motivo está na saída de erro)";
            return std::nullopt;
        }
        // The hub may have worked while the device behind it did not. That case gets its own
        // message, so that the shop looks at the device and not at the network.
        if (exit_status_for_reply(reply->c_str()) == EXIT_ERRO_LIB) {
            failure_ = "o SAT do hub não respondeu a " + std::string(command) + ": \"" + *reply + "\"";
            return std::nullopt;
        }
        return reply;
    }

    std::string when_silent() const override {
        return "verifique o endereço do hub, o token e o caixa (ExtrairLogs pede um token do papel administracao), e "
               "no hub que o SAT está ligado (a página de estado do hub mostra o SAT)";
    }

private:
    // A reference, not a copy: the options must outlive this object. In run() they do, as the
    // device is a local there and the options are the caller's.
    const HubOptions &options_;
};

// ---- The device's state ------------------------------------------------------

using tools::device_time;

// Gives local time as day first, such as "05/03/2024 14:07"; the 16 characters fit the buffer with
// room to spare.
std::string shown_time(std::time_t when) {
    const std::tm tm = files::local_time(when);
    char text[32];
    std::strftime(text, sizeof text, "%d/%m/%Y %H:%M", &tm);
    return text;
}

// Only exactly 1 takes the singular, so zero reads "0 documentos".
std::string counted(long n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// How long, in the largest two units that matter.
std::string span_text(long seconds) {
    // Also catches negative spans, which arise when the contact is later than the time used as
    // now. Past this line at least one of the three units below is non-zero.
    if (seconds < 60) return "menos de um minuto";
    // For 93784 seconds this gives 1 day, 2 hours and 3 minutes, shown as "1 dia e 2 horas":
    // minutes are dropped once there are days. An exact day, 86400, is just "1 dia", because a
    // zero second unit is left out.
    const long days = seconds / DAY, hours = seconds % DAY / 3600, minutes = seconds % 3600 / 60;
    if (days > 0)
        return counted(days, "dia", "dias") + (hours ? " e " + counted(hours, "hora", "horas") : std::string());
    if (hours > 0)
        return counted(hours, "hora", "horas") +
               (minutes ? " e " + counted(minutes, "minuto", "minutos") : std::string());
    return counted(minutes, "minuto", "minutos");
}

// A key's 44 digits from a reply's field, empty when it holds none.
std::string key_digits(std::string_view text) { return tools::access_key_digits(text).value_or(""); }
using tools::key_device_serial;
using tools::key_receipt_number;
using tools::key_year_month;

// What the state query told.
struct DeviceFacts {
    bool answered = false;        // a 10000 reply came
    std::optional<long> pending;  // CF-e waiting for transmission; nullopt: unknown
    std::string serial;           // NSERIE
    std::string last_key;         // ULTIMO_CF_E_SAT, 44 digits; empty: none issued
};

// For the status reply only. An absent field becomes an empty string, so callers cannot tell it
// from a field that came empty.
std::string field_of(const std::string &reply, const char *name) {
    return reply_field(STATUS, reply, name).value_or("");
}

// Adds exactly one finding, from the first case that applies: list unreadable, documents waiting,
// last document newer than the last contact, or all transmitted. It also fills facts.pending,
// which run() reports in the JSON.
void check_transmission(const std::string &reply, DeviceFacts &facts, std::vector<Finding> &out) {
    const std::string first_text = field_of(reply, "LISTA_INICIAL"), last_text = field_of(reply, "LISTA_FINAL");
    const std::string first = key_digits(first_text), last = key_digits(last_text);
    const std::optional<std::time_t> contact = device_time(field_of(reply, "DH_ULTIMA"));
    const std::optional<std::time_t> emission = device_time(field_of(reply, "DH_CFe"));
    // The device's own clock is preferred, so that ages are measured against the clock that is in
    // the same reply. This computer's clock is only the fallback when DH_ATUAL cannot be read.
    const std::time_t now = device_time(field_of(reply, "DH_ATUAL")).value_or(std::time(nullptr));
    const std::string contact_text = contact ? "o último contato com a SEFAZ foi em " + shown_time(*contact) + ", há " +
                                                   span_text(static_cast<long>(std::difftime(now, *contact)))
                                             : "o SAT não informa o último contato com a SEFAZ (DH_ULTIMA \"" +
                                                   field_of(reply, "DH_ULTIMA") + "\")";
    const std::string emission_text = emission ? "o último CF-e é de " + shown_time(*emission) : "";

    // nullopt here means the two ends of the list could not be made into a count, which is kept
    // apart from a count of zero.
    facts.pending = tools::pending_documents(first_text, last_text);
    // Shared by the unreadable list and the waiting documents, since in both the shop must not go
    // on to the deactivation yet.
    const std::string todo_wait =
        "verifique a rede do SAT (cabo, roteador; STATUS_LAN diz " + field_of(reply, "STATUS_LAN") +
        "; ConfigurarInterfaceDeRede a configura), teste a comunicação com a SEFAZ com `ziduve TesteFimAFim "
        "--dadosVenda @teste.xml` e deixe o SAT ligado e conectado até transmitir; rode `ziduve encerramento` de novo. "
        "Não peça a desativação antes: um CF-e não transmitido no prazo não vale como documento";

    // An unknown count is an error, not a zero: treating it as zero would let run() report the
    // closeout as ready while documents might still be waiting.
    if (!facts.pending) {
        out.push_back({"transmissão", Level::Erro,
                       "a lista de CF-e a transmitir não pôde ser lida (LISTA_INICIAL \"" + first_text +
                           "\", LISTA_FINAL \"" + last_text + "\"); " + contact_text,
                       todo_wait});
        return;
    }
    if (*facts.pending > 0) {
        std::string text = counted(*facts.pending, "CF-e aguarda", "CF-e aguardam") + " transmissão à SEFAZ (nCFe " +
                           std::to_string(key_receipt_number(first)) + " a " +
                           std::to_string(key_receipt_number(last)) + "); " + contact_text;
        if (!emission_text.empty()) text += "; " + emission_text;
        // The notice starts at five full days, 432000 seconds, half of the ten the text mentions,
        // so the shop reads it while there is time to act. Without a readable contact time it is
        // left out.
        if (contact && std::difftime(now, *contact) >= 5 * DAY) text += "; sem contato por 10 dias o SAT se bloqueia";
        out.push_back({"transmissão", Level::Erro, text, todo_wait});
        return;
    }
    // An empty list alone is not taken as proof. With a contact at 10:00 and a document at 10:05,
    // the device has issued something since it last spoke to SEFAZ. This is a warning, so it does
    // not by itself make run() report failure; equal times pass.
    if (contact && emission && *contact < *emission) {
        out.push_back({"transmissão", Level::Aviso,
                       "nenhum CF-e na lista a transmitir, mas " + emission_text +
                           ", depois do último contato com a SEFAZ (" + shown_time(*contact) + ")",
                       "confirme a comunicação com `ziduve TesteFimAFim --dadosVenda @teste.xml` e rode `ziduve "
                       "encerramento` de novo"});
        return;
    }
    out.push_back({"transmissão", Level::Ok,
                   "nenhum CF-e aguarda transmissão; " + contact_text +
                       (emission_text.empty() ? std::string() : "; " + emission_text),
                   ""});
}

// Each early return adds an Erro finding and leaves answered false and pending unknown. The later
// steps rely on that: run() skips the log, and check_series() adds only a warning because the
// error is already listed.
DeviceFacts check_device(DeviceLink &device, std::vector<Finding> &out) {
    DeviceFacts facts;
    const std::optional<std::string> reply = device.ask(STATUS);
    if (!reply) {
        out.push_back({"SAT", Level::Erro, device.failure(), device.when_silent()});
        return facts;
    }
    const std::string code = field_of(*reply, "EEEEE");
    // The reply did arrive here, but only 10000 carries the state fields. Any other code is a
    // refusal, so none of those fields are read.
    if (code != "10000") {
        const std::string text = "o SAT recusou ConsultarStatusOperacional: " + code + " " +
                                 field_of(*reply, "mensagem");
        // Only 10001 gets the advice about the activation code; the other codes are sent to the
        // reply table.
        out.push_back({"SAT", Level::Erro, text,
                       code == "10001" ? std::string("dê o código de ativação deste SAT (") + CODE_OPTION +
                                             " @arquivo ou a variável " + tools::ENV_ACTIVATION_CODE + ")"
                                       : std::string("veja o código na tabela de respostas do SAT e tente de novo")});
        return facts;
    }
    // Set before the transmission check, so documents still waiting do not keep the log from being
    // saved or the series from being checked.
    facts.answered = true;
    facts.serial = field_of(*reply, "NSERIE");
    facts.last_key = key_digits(field_of(*reply, "ULTIMO_CF_E_SAT"));
    out.push_back({"SAT", Level::Ok,
                   "o SAT " + facts.serial + " respondeu; último CF-e emitido: " +
                       (facts.last_key.empty() ? std::string("nenhum")
                                               : "CFe" + facts.last_key + " (nCFe " +
                                                     std::to_string(key_receipt_number(facts.last_key)) + ")"),
                   ""});
    check_transmission(*reply, facts, out);
    return facts;
}

// ---- The device's log ----------------------------------------------------------

std::optional<fs::path> save_log(DeviceLink &device, const fs::path &folder, std::vector<Finding> &out) {
    // Each path that returns nullopt has first added an Erro finding, so a missing log also makes
    // the whole closeout not ready.
    const std::optional<std::string> reply = device.ask(LOGS);
    if (!reply) {
        out.push_back({"log", Level::Erro, device.failure(), "tente de novo: " + device.when_silent()});
        return std::nullopt;
    }
    const std::string code = reply_field(LOGS, *reply, "EEEEE").value_or("");
    if (code != "15000") {
        out.push_back({"log", Level::Erro,
                       "o SAT recusou ExtrairLogs: " + code + " " + reply_field(LOGS, *reply, "mensagem").value_or(""),
                       "tente de novo em alguns minutos (15002: uma transferência ainda está em andamento)"});
        return std::nullopt;
    }
    const std::optional<std::string> b64 = reply_field(LOGS, *reply, "arquivoLog");
    // A missing arquivoLog field and one that does not decode both end as nullopt and share the
    // message below. A log that decodes to nothing is different: it holds an empty string and goes
    // on to be saved.
    const std::optional<std::string> text = b64 ? decode_base64(*b64) : std::nullopt;
    if (!text) {
        out.push_back({"log", Level::Erro, "o log do SAT veio em Base64 inválido", "tente de novo"});
        return std::nullopt;
    }
    const fs::path logs = folder / LOG_FOLDER;
    // Failures to create the folder or write the file become a finding instead of leaving run(),
    // so the archive is still checked and the report still printed.
    try {
        prepare_output_dir(logs);
        const fs::path path = save_document(logs, log_file_name(std::time(nullptr)), *text);
        long lines = 0;
        // Counts line ends, not lines: a last line without a newline is not included, so "a\nb"
        // counts as 1.
        for (char c : *text) lines += c == '\n';
        // An empty log is still written and its path returned, but flagged as a warning, which
        // does not block the result.
        out.push_back({"log", text->empty() ? Level::Aviso : Level::Ok,
                       "log do SAT salvo em " + files::path_text(path) + " (" + counted(lines, "linha", "linhas") + ")",
                       text->empty() ? "o SAT entregou um log vazio; guarde-o assim mesmo" : ""});
        return path;
    } catch (const std::exception &e) {
        out.push_back({"log", Level::Erro, std::string("o log do SAT não pôde ser gravado: ") + e.what(),
                       "libere espaço ou corrija as permissões da pasta e rode de novo"});
        return std::nullopt;
    }
}

// ---- The archive ---------------------------------------------------------------

// What to do about each kind of problem the archive's check finds.
std::string todo_for(archive::ProblemKind kind) {
    using K = archive::ProblemKind;
    // Each case returns its own advice except ManifestAdded, which breaks out to the return after
    // the switch. There is no default, so a kind added to the enum without a case here would also
    // get that last text.
    switch (kind) {
    case K::Unreadable: return "verifique o disco e as permissões; restaure o arquivo de uma cópia";
    case K::MalformedXml:
        return "restaure o documento de uma cópia (a pasta do programa de caixa, o arquivo do hub, um backup); "
               "tire da pasta o que não é CF-e";
    case K::BadSignature:
        return "o documento foi alterado depois de emitido: restaure o original de uma cópia; nunca edite um CF-e";
    case K::UntrustedChain: return "confira o certificado do SAT e a cadeia de certificação dada";
    case K::BadKey: return "restaure o documento de uma cópia: a chave não confere com o conteúdo";
    case K::WrongName:
        return "importe-o de novo com `ziduve arquivo importar`, que dá a cada documento o nome e a pasta da chave";
    case K::Gap:
        return "procure os CF-e que faltam na pasta do programa de caixa, no arquivo do hub e nos backups e importe-os "
               "com `ziduve arquivo importar`; os que não existirem mais, consulte-os na SEFAZ e fale com o contador";
    case K::Repeated:
        return "guarde os dois; veja qual tem a assinatura válida e fale com o contador antes de tirar um deles";
    case K::CancellationAlone: return "importe a venda cancelada (a chave em chCanc) com `ziduve arquivo importar`";
    case K::CancelledTwice: return "guarde os documentos como estão e fale com o contador";
    // A changed and a removed file share the advice: the original must come back before a new
    // manifest is written, or the new one would record the altered state as the right one.
    case K::ManifestChanged:
    case K::ManifestRemoved:
        return "o arquivo mudou depois do manifesto: restaure o original de uma cópia; só então rode `ziduve "
               "encerramento` de novo";
    case K::ManifestAdded: break;
    }
    return "importe os arquivos novos e rode `ziduve encerramento` de novo";
}

// What run() needs from the archive check. The defaults describe failure, so an early return from
// check_archive() reports an incomplete archive without a manifest.
struct ArchiveFacts {
    bool complete = false;  // sound, and the device's whole series
    // Set only once the manifest has been written in this run; one left from an earlier run does
    // not count.
    std::optional<fs::path> manifest;
    std::size_t unchecked_signatures = 0;  // documents whose signature this system could not check
};

// Whether the device's series from 1 to its last CF-e is in the archive.
bool check_series(const fs::path &folder, const DeviceFacts &device, const archive::VerifyReport &report,
                  std::vector<Finding> &out) {
    // Only a warning, because check_device() has already added the error that explains the
    // silence. It still returns false: without the last receipt number nobody can say the series
    // is whole.
    if (!device.answered) {
        out.push_back({"série", Level::Aviso, "sem a resposta do SAT, não se sabe qual é o seu último CF-e",
                       "resolva o problema do SAT acima e rode de novo"});
        return false;
    }
    // With nothing issued there is nothing to look for, so the series counts as complete even in
    // an empty archive.
    if (device.last_key.empty()) {
        out.push_back({"série", Level::Ok, "o SAT " + device.serial + " não emitiu nenhum CF-e", ""});
        return true;
    }
    // Taken from the last document's key, not from NSERIE, and used below to match both the
    // archive's device summaries and its problems.
    const std::string serial = key_device_serial(device.last_key);
    const long last = key_receipt_number(device.last_key);
    const std::string last_name = "CFe" + device.last_key + " (nCFe " + std::to_string(last) + ")";
    const std::string import_todo =
        "importe os CF-e deste SAT (da pasta do programa de caixa, do arquivo do hub, de backups) com `ziduve "
        "arquivo importar ORIGEM... --arquivo " +
        files::path_text(folder) + "` e rode de novo";
    // Points into report.devices, so the report must stay alive and unchanged while it is used.
    const archive::DeviceSummary *summary = nullptr;
    for (const archive::DeviceSummary &d : report.devices)
        if (d.serial == serial) summary = &d;
    // Must return here, since everything below reads the summary. One message replaces the
    // separate ones about the first and last documents.
    if (summary == nullptr) {
        out.push_back({"série", Level::Erro,
                       "o arquivo não tem nenhum CF-e do SAT " + serial + "; o último que ele emitiu é " + last_name,
                       import_todo});
        return false;
    }
    // From here the checks go on after a failure, so that one run tells the shop everything that
    // is missing.
    bool complete = true;
    std::error_code ec;
    // Both forms of the path that document_path() gives for the key are tried, and either one is
    // enough. The error_code overload makes a file that cannot be examined count as absent instead
    // of throwing.
    const bool last_present =
        fs::is_regular_file(archive::document_path(folder, device.last_key, false, key_year_month(device.last_key)),
                            ec) ||
        fs::is_regular_file(archive::document_path(folder, device.last_key, true, key_year_month(device.last_key)), ec);
    if (!last_present) {
        out.push_back(
            {"série", Level::Erro, "o último CF-e do SAT, " + last_name + ", não está no arquivo", import_todo});
        complete = false;
    }
    // If the archive reaches 118 and the device issued up to 120, the tail is missing and the
    // series is incomplete. The opposite, an archive reaching 125, is only a warning, as nothing
    // the device knows of is absent.
    if (summary->highest < last) {
        out.push_back({"série", Level::Erro,
                       "faltam os últimos CF-e do SAT " + serial + ": o arquivo vai até o nCFe " +
                           std::to_string(summary->highest) + " e o SAT emitiu até o " + std::to_string(last),
                       import_todo});
        complete = false;
    } else if (summary->highest > last) {
        out.push_back({"série", Level::Aviso,
                       "o arquivo tem CF-e do SAT " + serial + " até o nCFe " + std::to_string(summary->highest) +
                           ", depois do último que o SAT diz ter emitido (" + std::to_string(last) + ")",
                       "confira que esses documentos são deste SAT e fale com o contador"});
    }
    // Numbering is expected to start at 1: if the lowest in the archive is 3, the message says 1
    // to 2 are missing.
    if (summary->lowest > 1) {
        out.push_back(
            {"série", Level::Erro,
             "faltam os primeiros CF-e do SAT " + serial + ": nCFe 1 a " + std::to_string(summary->lowest - 1),
             import_todo});
        complete = false;
    }
    // Gaps and repeats are already among the problems check_archive() lists, so here they only
    // clear the flag. Those of other devices do not count against this one's series.
    for (const archive::Problem &p : report.problems)
        if (p.serial == serial && (p.kind == archive::ProblemKind::Gap || p.kind == archive::ProblemKind::Repeated))
            complete = false;
    // When the series is incomplete, the general message below is added only if the last document
    // is there and both ends reach. The cause is then a gap or a repeat, and no line of this
    // function has yet told of it.
    if (complete)
        out.push_back({"série", Level::Ok,
                       "o arquivo tem os CF-e 1 a " + std::to_string(last) + " do SAT " + serial + " (" +
                           counted(static_cast<long>(summary->sales), "venda", "vendas") + ", " +
                           counted(static_cast<long>(summary->cancellations), "cancelamento", "cancelamentos") +
                           "), até o último, " + last_name,
                       ""});
    else if (last_present && summary->highest >= last && summary->lowest <= 1)
        out.push_back({"série", Level::Erro, "a série do SAT " + serial + " tem falhas (veja as linhas acima)",
                       todo_for(archive::ProblemKind::Gap)});
    return complete;
}

// Runs the archive's check, then the device's series, and writes the manifest last, only if the
// check found no problem other than newly added files. The findings are added in the order the
// shop reads them.
ArchiveFacts check_archive(const fs::path &folder, const DeviceFacts &device, std::vector<Finding> &out) {
    ArchiveFacts facts;
    archive::VerifyReport report;
    try {
        // If the check itself cannot run, there is no report to go by, so neither the series nor
        // the manifest is attempted.
        report = archive::verify(folder);
    } catch (const std::exception &e) {
        out.push_back({"arquivo", Level::Erro, e.what(), "corrija a pasta do arquivo e rode de novo"});
        return facts;
    }
    // Both lists point into report.problems and would dangle if the report were reassigned or that
    // list grew.
    std::vector<const archive::Problem *> problems, added;
    // Files added since the last manifest are set apart because they are normal between runs.
    // Counted as problems, they would stop the new manifest from ever including them.
    for (const archive::Problem &p : report.problems)
        (p.kind == archive::ProblemKind::ManifestAdded ? added : problems).push_back(&p);
    std::size_t sales = 0, cancellations = 0;
    for (const archive::DeviceSummary &d : report.devices) sales += d.sales, cancellations += d.cancellations;
    facts.unchecked_signatures = report.unchecked_signatures.size();
    const bool signed_ok = report.signatures_checked();
    // Problems decide the level first. With none, signatures left unchecked lower it to a warning,
    // and only a fully checked archive is Ok.
    out.push_back(
        {"arquivo",
         !problems.empty() ? Level::Erro
         : signed_ok       ? Level::Ok
                           : Level::Aviso,
         counted(static_cast<long>(report.documents), "documento", "documentos") + " em " + files::path_text(folder) +
             " (" + counted(static_cast<long>(sales), "venda", "vendas") + " e " +
             counted(static_cast<long>(cancellations), "cancelamento", "cancelamentos") + ", de " +
             counted(static_cast<long>(report.devices.size()), "SAT", "SAT") + ")" +
             (!problems.empty()
                  ? "; " + counted(static_cast<long>(problems.size()), "problema", "problemas")
                  : std::string(signed_ok ? "; assinaturas, chaves, nomes e sequência conferem"
                                          : "; chaves, nomes e sequência conferem, mas as assinaturas NÃO foram "
                                            "verificadas neste sistema") +
                        (report.manifest_found ? ", e o manifesto anterior também" : "")),
         !problems.empty() ? "resolva cada problema abaixo"
         : signed_ok       ? ""
                     : "confira as assinaturas com `ziduve arquivo verificar --arquivo " + files::path_text(folder) +
                           "` no Linux (veja os próximos passos)"});
    // With 23 problems, 20 are listed and the next finding says 3 more remain. The total has
    // already been given in the summary line above.
    for (std::size_t i = 0; i < problems.size() && i < SHOWN_PROBLEMS; ++i)
        out.push_back({"arquivo", Level::Erro, problems[i]->text, todo_for(problems[i]->kind)});
    if (problems.size() > SHOWN_PROBLEMS)
        out.push_back(
            {"arquivo", Level::Erro,
             "e mais " + counted(static_cast<long>(problems.size() - SHOWN_PROBLEMS), "problema", "problemas"),
             "veja todos com `ziduve arquivo verificar --arquivo " + files::path_text(folder) + "`"});
    // The advice is left empty here because the archive's summary line and the next steps already
    // say how to check signatures.
    for (std::size_t i = 0; i < report.unchecked_signatures.size() && i < SHOWN_PROBLEMS; ++i)
        out.push_back({"assinatura", Level::Aviso, report.unchecked_signatures[i], ""});
    if (report.unchecked_signatures.size() > SHOWN_PROBLEMS)
        out.push_back({"assinatura", Level::Aviso,
                       "e mais " +
                           counted(static_cast<long>(report.unchecked_signatures.size() - SHOWN_PROBLEMS), "documento",
                                   "documentos") +
                           " com a assinatura não verificada",
                       "veja todos com `ziduve arquivo verificar --arquivo " + files::path_text(folder) + "`"});
    // Called before the early return for problems, so its findings appear even when no manifest
    // will be written. The result is used only at the end.
    const bool series = check_series(folder, device, report, out);
    if (!added.empty()) {
        std::string names;
        // Names at most three: with five new files the text gives three names and an ellipsis.
        for (std::size_t i = 0; i < added.size() && i < 3; ++i) names += (i ? ", " : "") + added[i]->path;
        out.push_back({"manifesto", Level::Aviso,
                       counted(static_cast<long>(added.size()), "arquivo novo", "arquivos novos") +
                           " desde o manifesto anterior (" + names + (added.size() > 3 ? ", …" : "") + ")",
                       "confira que vieram de uma importação ou deste comando; o manifesto novo os inclui"});
    }
    // A manifest over a damaged archive would vouch for the damage.
    if (!problems.empty()) {
        out.push_back({"manifesto", Level::Aviso, "manifesto não escrito: o arquivo tem problemas",
                       "resolva-os e rode de novo; se um problema não tem solução, `ziduve arquivo manifesto "
                       "--arquivo " +
                           files::path_text(folder) + "` guarda o arquivo como está"});
        return facts;
    }
    // Reached even when the series is incomplete: missing first or last documents stop
    // facts.complete but not the manifest, which lists what is there.
    try {
        const std::size_t listed = archive::write_manifest(folder);
        // Assigned after write_manifest() has returned, so an exception leaves it empty and the
        // archive incomplete.
        facts.manifest = folder / archive::MANIFEST_NAME;
        out.push_back({"manifesto", Level::Ok,
                       files::path_text(*facts.manifest) + " escrito com " +
                           counted(static_cast<long>(listed), "arquivo", "arquivos"),
                       ""});
    } catch (const std::exception &e) {
        out.push_back({"manifesto", Level::Erro, std::string("o manifesto não pôde ser escrito: ") + e.what(),
                       "libere espaço ou corrija as permissões da pasta e rode de novo"});
    }
    // Needs both the whole series and a manifest written now. An archive with problems never gets
    // here, so they need no test of their own.
    facts.complete = series && facts.manifest.has_value();
    return facts;
}

// ---- What is left to the shop --------------------------------------------------

std::vector<std::string> next_steps(const fs::path &folder, bool ready, bool signatures_unchecked) {
    // The order is the order to act in, and run() numbers the steps from it in the text output.
    // Four steps are always present; errors and unchecked signatures put up to two more in front.
    std::vector<std::string> steps;
    if (!ready)
        steps.push_back(
            "Antes de tudo: resolva cada ERRO acima e rode `ziduve encerramento` de novo, até não "
            "restar nenhum.");
    // Placed before the deactivation so that a damaged document is found while the shop can still
    // sort it out.
    if (signatures_unchecked)
        steps.push_back("Confira as assinaturas, que este sistema não verifica: copie a pasta " +
                        files::path_text(folder) +
                        " inteira para um PC com Linux (ou para o servidor do ziduve-hub) e rode lá `ziduve arquivo "
                        "verificar --arquivo PASTA`; um documento com a assinatura inválida deve ser restaurado de "
                        "uma cópia.");
    steps.push_back(
        "Peça à SEFAZ a desativação do SAT, no site da SEFAZ (sistema SAT-CF-e): \"desativação\", não "
        "\"cessação de uso\", que é para um equipamento perdido, roubado ou danificado. É um passo no site, "
        "não um comando deste programa; faça-o só depois que todos os CF-e foram transmitidos.");
    steps.push_back("Guarde a pasta " + files::path_text(folder) +
                    " inteira (os CF-e, logs/ e SHA256SUMS) por pelo menos cinco anos, em dois lugares, um deles fora "
                    "da loja (um disco externo, um serviço de armazenamento); se é preciso guardar por mais tempo, "
                    "quem decide é o contador.");
    steps.push_back(
        "Para mostrar que nada mudou: na pasta, `sha256sum -c SHA256SUMS` confere cada arquivo com o "
        "manifesto, e `ziduve arquivo verificar --arquivo " +
        files::path_text(folder) + "` confere também " + (signatures_unchecked ? "(no Linux) " : "") +
        "as assinaturas e a sequência dos CF-e.");
    steps.push_back("Entregue ao contador o relatório (`ziduve arquivo relatorio --arquivo " +
                    files::path_text(folder) +
                    " --saida relatorio.html`) e, se ele pedir, os documentos de um período (`ziduve arquivo "
                    "exportar`).");
    return steps;
}

}  // namespace

// CLI11 keeps references to folder_, code_ and json_ and writes to them when it parses, so this
// object must stay at the same address until parsing is done.
CloseoutCommand::CloseoutCommand(CLI::App &app) {
    app_ = app.add_subcommand(COMMAND, "encerramento do SAT: transmissão, log, arquivo completo e manifesto");
    app_->group("Comandos");
    // Called without a name, this removes the help-all flag that the subcommand would otherwise
    // inherit from its parent.
    app_->set_help_all_flag();
    app_->get_help_ptr()->group("Opções");
    app_->add_option("--arquivo", folder_,
                     "(obrigatória) pasta do arquivo de CF-e (AAAA/MM/CFe<chave>.xml); recebe o log do SAT em logs/ e "
                     "o manifesto SHA256SUMS")
        ->required()
        ->option_text("PASTA");
    // Not marked as required, because the code may come from the environment or stay in the hub.
    // The option pointer is kept so that run() can tell whether it was given.
    code_option_ = app_->add_option(CODE_OPTION, code_,
                                    std::string("código de ativação: valor, @arquivo ou a variável ") +
                                        tools::ENV_ACTIVATION_CODE + " (sem --hub)");
    code_option_->option_text("VALOR");
    app_->add_flag("--json", json_, "mostra o resultado como um objeto JSON");
    // The exit codes told here are decided by the last line of run(), so the two must be changed
    // together. The line breaks are set by hand.
    app_->footer(
        "Passos: o SAT responde e nenhum CF-e aguarda transmissão (ConsultarStatusOperacional); o log do SAT\n"
        "(ExtrairLogs) vai decodificado para PASTA/logs/; o arquivo tem o último CF-e do SAT e todos os\n"
        "anteriores da série dele, íntegros (as verificações de `ziduve arquivo verificar`), e recebe o\n"
        "manifesto SHA256SUMS; por fim, o que resta fazer. No SAT, só lê, exceto ExtrairLogs.\n"
        "Com --hub, fala com o SAT pelo hub (o código de ativação fica no hub).\n"
        "Código de saída: 0 quando nada aguarda transmissão e o arquivo está completo e íntegro; 1 caso contrário;\n"
        "4 (só no Windows, que não verifica assinaturas) quando nada mais está errado mas as assinaturas\n"
        "não foram verificadas.");
}

// Means something only after the main program has parsed its arguments; until then it is false.
bool CloseoutCommand::chosen() const { return app_->parsed(); }

int CloseoutCommand::run(const HubOptions &hub) const {
    std::unique_ptr<DeviceLink> device;
    if (hub.active()) {
        // Tests whether the option was given, not whether it holds text, so even an empty value is
        // refused with --hub.
        if (code_option_->count() > 0)
            throw UsageError(std::string(CODE_OPTION) + " não vale com --hub: o código de ativação fica no hub");
        device = std::make_unique<HubDevice>(hub);
    } else {
        // Stays nullopt when the option is absent, which lets read_secret() tell that from a value
        // given as empty.
        std::optional<std::string> given;
        if (code_option_->count() > 0) given = code_;
        device = std::make_unique<LocalDevice>(read_secret(CODE_OPTION, given, tools::ENV_ACTIVATION_CODE));
    }
    const fs::path folder = files::path_from_utf8(folder_);
    // Done before the device is asked for anything and outside any try block, so a folder that
    // cannot be prepared ends the command early through the exception.
    prepare_output_dir(folder);

    std::vector<Finding> findings;
    const DeviceFacts facts = check_device(*device, findings);
    std::optional<fs::path> log;
    // Saved before check_archive() writes the manifest, so the log folder does not change after
    // the manifest is made.
    if (facts.answered) log = save_log(*device, folder, findings);
    const ArchiveFacts archived = check_archive(folder, facts, findings);

    bool ready = true;
    // A single Erro from any step makes the result not ready; warnings do not.
    for (const Finding &f : findings) ready = ready && f.level != Level::Erro;
    const bool unchecked = archived.unchecked_signatures > 0;
    const std::vector<std::string> steps = next_steps(folder, ready, unchecked);

    std::string text;
    if (json_) {
        nlohmann::ordered_json j;
        j["verificacoes"] = findings_json(findings);
        j["sat_respondeu"] = facts.answered;
        // An unknown count is written as null and a known one as a number, so a reader of the JSON
        // can tell "unknown" from 0. The log and manifest paths use null the same way when there
        // is none.
        j["pendentes"] = facts.pending ? nlohmann::ordered_json(*facts.pending) : nlohmann::ordered_json();
        j["log"] = log ? nlohmann::ordered_json(files::path_text(*log)) : nlohmann::ordered_json();
        j["arquivo_completo"] = archived.complete;
        j["assinaturas_nao_verificadas"] = archived.unchecked_signatures;
        j["manifesto"] = archived.manifest ? nlohmann::ordered_json(files::path_text(*archived.manifest))
                                           : nlohmann::ordered_json();
        j["proximos_passos"] = nlohmann::ordered_json::array();
        for (const std::string &s : steps) j["proximos_passos"].push_back(as_utf8(s));
        j["pronto"] = ready;
        text = j.dump();
    } else {
        text = findings_lines(findings) + "\nPróximos passos:\n";
        for (std::size_t i = 0; i < steps.size(); ++i) text += std::to_string(i + 1) + ". " + steps[i] + "\n";
    }
    // A failure to write the report takes precedence over the verdict, since the caller would
    // otherwise get a result without the findings behind it.
    if (!write_output(text)) return EXIT_ERRO_ARQUIVO;
    // Errors win over unchecked signatures: with one error and three unchecked documents the
    // status is EXIT_ERRO_SAT. The separate status appears only when the signatures are all that
    // is left to check.
    return !ready ? EXIT_ERRO_SAT : unchecked ? EXIT_ASSINATURAS_NAO_VERIFICADAS : EXIT_SUCESSO;
}

}  // namespace ziduve::cli
