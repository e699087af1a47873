/*
 * Answers the command set of an emulated fiscal receipt device. A request enters through answer(),
 * which fixes the time, finds the command's row in COMMANDS and has dispatch() run the handler
 * that row points to; the handler's pipe-separated reply is then stored, logged and returned. The
 * handlers share state_, which is loaded once at construction and written back by save() after a
 * request. Those that need the activation code verified mostly call refuse() first, and those that
 * sign call ensure_keys() before building a document. A receipt's number, key and date go into
 * state_ only after its document has been signed, so a failed signature uses up no number.
 */
#include "device.h"

#include <arpa/inet.h>

#include <pugixml.hpp>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "cfe.h"
#include "crypto.h"
#include "util.h"

namespace ziduve::emu {

namespace {

// Both session limits apply together in remember_session(), which drops the oldest replies first.
constexpr std::size_t MAX_SESSIONS = 64;
// 4 << 20 is 4,194,304 bytes, summed over the texts of all stored replies and not per reply.
constexpr std::size_t MAX_SESSION_BYTES = 4u << 20;
constexpr std::size_t MAX_LOG_LINES = 1000;
// 1500 * 1024 = 1,536,000 bytes. A document of exactly this size still passes; one byte more is
// refused.
constexpr std::size_t MAX_SALE_DOCUMENT = 1536000;  // 1.500 KB
// The largest number of six digits. After it next_emission() starts again at 1, not at 0.
constexpr int MAX_RECEIPT_NUMBER = 999999;
// 1825 days, leap days not counted, so the end date usually falls a day or two before the fifth
// anniversary.
constexpr int CERTIFICATE_DAYS = 5 * 365;
// The tax authority's rejection code for a document refused on content,
// in the cod field; its text (what is wrong) goes into mensagemSEFAZ.
constexpr const char *CONTENT_REJECTION = "1999";
constexpr const char *NO_ALERT = "0000";  // CCCC of a sale or cancellation

constexpr const char *MSG_WRONG_CODE = "Código de ativação inválido";
constexpr const char *MSG_NOT_ACTIVE = "SAT ainda não ativado";
constexpr const char *MSG_BLOCKED = "SAT bloqueado pelo contribuinte";
constexpr const char *MSG_VALIDATION = "Erro de validação do conteúdo";
constexpr const char *MSG_BUSY = "SAT em processamento. Tente novamente.";

using Command = Device::Command;

// The text that goes with a family's 099 code. Families without a text of their own, such as 09 or
// 18, get the general one.
std::string_view unknown_text(std::string_view family) {
    if (family == "04") return "Erro desconhecido na ativacao";
    if (family == "06" || family == "07") return "Erro desconhecido na emissão";
    return "Erro desconhecido";
}

// Pads to at least six digits and cuts nothing: 42 gives "000042", 1234567 stays as it is. The
// buffer holds the longest 64-bit value with its sign.
std::string six(int64_t v) {
    char out[24];
    std::snprintf(out, sizeof out, "%06lld", static_cast<long long>(v));
    return out;
}

// A text that can stand as one reply field.
std::string field(std::string_view text) {
    // Replaces character by character, so the length stays: "a|b" becomes "a b". Without this a
    // separator inside a parser's message would shift the fields behind it.
    std::string out(text);
    for (char &c : out)
        if (c == '|' || c == '\n' || c == '\r') c = ' ';
    return out;
}

// session|EEEEE|mensagem|cod|mensagemSEFAZ, then the extra fields.
std::string basic_reply(int32_t session, std::string_view code, std::string_view message,
                        std::initializer_list<std::string_view> extra = {}, std::string_view cod = "",
                        std::string_view sefaz = "") {
    // Only the message and the SEFAZ text pass through field(); code, cod and the extra fields go
    // in as given, so callers must pass extras without '|' or line breaks, such as Base64 or
    // digits. Empty fields keep their separators: session 7 with code 08000 and no rejection gives
    // "000007|08000|SAT em Operação||".
    std::string out = six(session) + "|" + std::string(code) + "|" + field(message) + "|" + std::string(cod) + "|" +
                      field(sefaz);
    for (std::string_view e : extra) (out += "|") += e;
    return out;
}

// session|EEEEE|CCCC|mensagem|cod|mensagemSEFAZ: a refused sale or
// cancellation, or the head of an accepted one.
std::string fiscal_reply(int32_t session, std::string_view code, std::string_view message, std::string_view cod = "",
                         std::string_view sefaz = "") {
    // One field longer than basic_reply(), because the alert code stands between the result code
    // and the message: "000007|06001|0000|...". A client that splits on '|' finds the message one
    // place further on.
    return six(session) + "|" + std::string(code) + "|" + NO_ALERT + "|" + field(message) + "|" + std::string(cod) +
           "|" + field(sefaz);
}

// A refusal in the family's layout.
std::string refusal(int32_t session, const Command &f, std::string_view code, std::string_view message,
                    std::string_view cod = "", std::string_view sefaz = "") {
    // The choice hangs on the table row's fiscal flag, so a caller need not know which layout its
    // family uses.
    return f.fiscal ? fiscal_reply(session, code, message, cod, sefaz)
                    : basic_reply(session, code, message, {}, cod, sefaz);
}

// A document refused on content: the rejection in cod and mensagemSEFAZ.
std::string content_refusal(int32_t session, const Command &f, std::string_view code, std::string_view message,
                            std::string_view why) {
    // The reason may come straight from a parser: the reply builders pass it through field()
    // before it goes into the last place.
    return refusal(session, f, code, message, CONTENT_REJECTION, why);
}

bool is_ipv4(const std::string &text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// The second field, which holds the result code in both layouts: "000007|06000|0000|..." gives
// "06000". A text without a separator gives an empty code. answer() uses it to log the outcome
// without the whole reply.
std::string result_code(const std::string &reply) {
    const auto a = reply.find('|');
    if (a == std::string::npos) return {};
    const auto b = reply.find('|', a + 1);
    return reply.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

// Collects the differences of all bytes instead of stopping at the first, so the time taken does
// not tell where two digests part. Unequal lengths return at once, which reveals little, as
// code_matches() compares hex digests of fixed length.
bool equal_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// A whole number of seconds with its sign, as DH_ATUAL's offset.
std::optional<long> signed_seconds(std::string_view text) {
    // One sign and one to nine digits. The upper bound keeps the value at 999,999,999 or less,
    // which fits a 32-bit long, so strtol cannot overflow. "+300" gives 300 and "-90" gives -90;
    // "300" and a lone "+" are refused.
    if (text.size() < 2 || text.size() > 10 || (text[0] != '+' && text[0] != '-') || !all_digits(text.substr(1)))
        return std::nullopt;
    const long value = std::strtol(std::string(text.substr(1)).c_str(), nullptr, 10);
    return text[0] == '-' ? -value : value;
}

}  // namespace

// The device's one table of the sixteen commands.
const Command Device::COMMANDS[] = {
    {"AtivarSAT", "04", 4, &Device::activate, true, false, {"04099", "", ""}},
    {"ComunicarCertificadoICPBRASIL", "05", 2, &Device::send_certificate, true, false, {"05001", "", ""}},
    {"EnviarDadosVenda", "06", 1, &Device::sale, true, true, {"06002", "06006", MSG_BLOCKED}},
    {"CancelarUltimaVenda", "07", 3, &Device::cancel, true, true, {"07001", "07003", MSG_BLOCKED}},
    {"ConsultarSAT", "08", 0, nullptr, true, false, {"08099", "", ""}},
    {"TesteFimAFim", "09", 2, &Device::end_to_end, true, false, {"09002", "09099", "Erro desconhecido"}},
    {"ConsultarStatusOperacional", "10", 1, &Device::status, true, false, {"10001", "", ""}},
    {"ConsultarNumeroSessao", "11", 2, &Device::session_query, false, false, {"11002", "", ""}},
    {"ConfigurarInterfaceDeRede", "12", 2, &Device::configure_network, true, false, {"12001", "", ""}},
    {"AssociarAssinatura", "13", 3, &Device::associate, true, false, {"13001", "", ""}},
    {"AtualizarSoftwareSAT", "14", 1, &Device::update_software, true, false, {"14001", "", ""}},
    {"ExtrairLogs", "15", 1, &Device::extract_logs, true, false, {"15001", "", ""}},
    {"BloquearSAT", "16", 1, &Device::block, true, false, {"16001", "", ""}},
    {"DesbloquearSAT", "17", 1, &Device::unblock, true, false, {"17001", "", ""}},
    {"TrocarCodigoDeAtivacaoSAT", "18", 4, &Device::change_code, true, false, {"18001", "", ""}},
    {"ConsultarUltimaSessaoFiscal", "19", 1, &Device::last_fiscal, false, false, {"19002", "", ""}},
};

// The name must match exactly, case included. The pointer leads into the static table and stays
// valid for the whole run.
const Command *Device::find(std::string_view name) {
    for (const Command &c : COMMANDS)
        if (c.name == name) return &c;
    return nullptr;
}

// For handlers that name their own family as a literal. A family must have a row in COMMANDS; one
// without falls back to the first row and would get AtivarSAT's codes and layout.
const Command &Device::of_family(std::string_view family) {
    for (const Command &c : COMMANDS)
        if (c.family == family) return c;
    return COMMANDS[0];
}

// -1 marks an unknown command, since 0 is a real count: ConsultarSAT takes no arguments.
int argument_count(std::string_view command) {
    const Command *c = Device::find(command);
    return c ? c->arguments : -1;
}

// Needs no Device, only the static table, so it can be called without touching a device's state. A
// sale gets 06098 in the fiscal layout; an unknown command gets 08098 in the basic one.
std::string busy_reply(int32_t session, std::string_view command) {
    const Command *c = Device::find(command);
    if (!c) return basic_reply(session, "08098", MSG_BUSY);
    return refusal(session, *c, std::string(c->family) + "098", MSG_BUSY);
}

// Returns what is wrong with the setting, or an empty text when it can be used. The constructor
// turns a non-empty result into an exception.
std::string check_status_field(std::string_view name, std::string_view value) {
    bool known = false;
    for (std::string_view f : STATUS_FIELDS) known = known || f == name;
    if (!known) {
        std::string names;
        for (std::string_view f : STATUS_FIELDS) (names += names.empty() ? "" : ", ") += f;
        return "campo de status desconhecido; os campos são " + names;
    }
    // status() puts the value into its reply unchanged, so a separator here would move the fields
    // behind it.
    if (value.find_first_of("|\r\n") != std::string_view::npos)
        return "o valor do campo " + std::string(name) + " não pode ter '|' nem quebras de linha";
    // Only a value that begins with a sign is read as an offset. Anything else, an empty text
    // included, is accepted and shown as given.
    if (name == "DH_ATUAL" && !value.empty() && (value[0] == '+' || value[0] == '-') && !signed_seconds(value))
        return "DH_ATUAL é AAAAMMDDhhmmss ou um deslocamento em segundos do relógio, como +300 ou -90";
    return {};
}

// Checks the serial number and the status overrides before the state file is opened, then loads
// the stored state, fills what it lacks and, if asked, activates the device. A bad option throws
// before anything is saved.
Device::Device(DeviceOptions options) : options_(std::move(options)), random_(std::random_device{}()) {
    if (options_.serial_number.size() != 9 || !all_digits(options_.serial_number))
        throw std::invalid_argument("o número de série deve ter 9 dígitos");
    for (const auto &[name, value] : options_.status)
        if (const std::string why = check_status_field(name, value); !why.empty()) throw std::invalid_argument(why);
    // Must be set before the first log_event() or timestamp(now_) below, since both take their
    // time from this member.
    now_ = std::time(nullptr);
    bool loaded = false;
    if (!options_.state_file.empty()) {
        file_.emplace(options_.state_file);
        // With nothing stored the default state stays, and `loaded` remains false so that the new
        // state is written at the end.
        if (auto stored = file_->load()) {
            state_ = std::move(*stored);
            loaded = true;
        }
    }
    // Earlier emulators kept no last contact and reported the last emission.
    if (state_.last_contact.empty()) state_.last_contact = state_.last_emission;
    // Done only when the state holds no hash: a stored device keeps its emergency code even if the
    // option differs at a later start.
    if (state_.emergency_hash.empty()) state_.emergency_hash = hash_code(options_.emergency_code);
    // The option does not override a stored activation: a device already active keeps its code,
    // CNPJ and state from the file. The CNPJ check sits inside because the option is needed only
    // here.
    if (options_.activation_code && !state_.activated) {
        if (options_.cnpj.size() != 14 || !all_digits(options_.cnpj))
            throw std::invalid_argument("o CNPJ do contribuinte deve ter 14 dígitos");
        // The key pair is made with the first signature: a device started
        // activated for a test that never signs does without.
        state_.activated = true;
        state_.last_contact = timestamp(now_);
        state_.code_hash = hash_code(*options_.activation_code);
        state_.cnpj = options_.cnpj;
        state_.uf = options_.uf;
        // Its certificate's validity is that of an activation: five years
        // from today (the certificate itself comes with the key pair).
        const std::time_t today = std::time(nullptr);
        state_.cert_issued = local_format(today, "%Y%m%d");
        // 1825 * 86400 = 157,680,000 seconds. These dates only fill the status reply for now;
        // set_certificate() replaces them with the certificate's own once ensure_keys() has made
        // one.
        state_.cert_expires = local_format(today + std::time_t{CERTIFICATE_DAYS} * 86400, "%Y%m%d");
        log_event("SAT ativado na partida");
    }
    // Receipts left waiting by an earlier run are due again now that there is a link. The steady
    // clock keeps the delay right if the system time is changed meanwhile.
    if (!state_.pending_first.empty() && !options_.offline)
        transmission_due_ = std::chrono::steady_clock::now() + TRANSMISSION_DELAY;
    // A new state must reach the file at once: its emergency hash has a random salt and its
    // activation would otherwise be lost if no request followed.
    if (!loaded || options_.activation_code) save();
}

Device::~Device() = default;

// Returns the bytes to send, or nullopt when the request gets no reply at all. Even a dropped
// request leaves a log line in the saved state.
std::optional<std::string> Device::answer(const ParsedRequest &request) {
    // One clock reading serves the whole request, so the receipt's key, its date and time and the
    // log line agree even when a second or a month passes during signing.
    now_ = std::time(nullptr);
    const Command *command = find(request.command);
    if (!request.session || !command) {
        log_event("requisição descartada: sem número de sessão ou comando desconhecido");
        save();
        return std::nullopt;
    }
    const int32_t session = *request.session;
    const Reply reply = dispatch(session, *command, request);
    // The two queries that replay stored replies have this flag off. Stored like the others, they
    // would push out older replies and replace an entry with the same session number.
    if (command->stores_session) remember_session(session, reply.text);
    // Refused sales and cancellations count too, not just issued receipts. It is the plain text
    // that is kept, not the partly compressed wire form.
    if (command->fiscal) state_.last_fiscal_reply = reply.text;
    log_event(request.command + " sessão " + six(session) + ": " + result_code(reply.text));
    // The state is written before the reply is handed over, so a receipt the client learns of is
    // already recorded.
    save();
    return reply.wire;
}

Device::Reply Device::dispatch(int32_t session, const Command &c, const ParsedRequest &r) {
    // ConsultarSAT is the row without a handler. It answers before any check, so it also works on
    // a device that is blocked or not yet activated.
    if (!c.handler) return plain(basic_reply(session, "08000", "SAT em Operação"));
    // The handlers index r.args without looking at its size; this check is what makes that valid.
    // Arguments beyond the expected count are ignored.
    if (r.args.size() < static_cast<std::size_t>(c.arguments)) {
        log_event(std::string(r.command) + ": argumentos ausentes");
        return unknown_error(session, c.family);
    }
    try {
        return (this->*c.handler)(session, r);
    } catch (const CryptoError &e) {
        // Only failed key operations are turned into replies; other exceptions go on to the caller
        // of answer(). Sales and cancellations record their emission after signing, so after such
        // a failure the next attempt gets the same number.
        log_event(std::string(r.command) + ": falha de criptografia: " + e.what());
        // Activation has codes of its own for this: 04001 for subcommand 1 and 04007 for the
        // others. The count check above ensures that args[0] exists.
        if (c.family == "04")
            return plain(
                basic_reply(session, r.args[0] == "1" ? "04001" : "04007",
                            r.args[0] == "1" ? "Erro na criação do certificado" : "Erro na criação do CSR ICP-BRASIL"));
        return unknown_error(session, c.family);
    }
}

// Builds the family's 099 reply in its own layout: "06" gives 06099 with the alert field, "18"
// gives 18099 without it. The cause is not in the reply, so callers log it first.
Device::Reply Device::unknown_error(int32_t session, std::string_view family) {
    return plain(refusal(session, of_family(family), std::string(family) + "099", unknown_text(family)));
}

// The common gate of the handlers: a reply means stop and return it, nullopt means go on. The
// order matters: without activation there is no code to compare, and the blocked state is told
// only to a caller with the right code.
std::optional<Device::Reply> Device::refuse(int32_t session, std::string_view family, std::string_view code) {
    const Command &f = of_family(family);
    const Refusals &codes = f.refusals;
    if (!state_.activated) {
        // Without the two family digits, "06002" leaves "002", a code that means just this, while
        // "05001" leaves "001", which the family shares with a wrong code and therefore answers
        // with that text.
        const bool own_code = codes.not_active.substr(2) == "002";
        return plain(refusal(session, f, codes.not_active, own_code ? MSG_NOT_ACTIVE : MSG_WRONG_CODE));
    }
    if (!code_matches(code, state_.code_hash))
        return plain(refusal(session, f, std::string(family) + "001", MSG_WRONG_CODE));
    // An empty `blocked` code lets the command through on a blocked device. DesbloquearSAT depends
    // on this, or a blocked device could not be released.
    if (state_.blocked && !codes.blocked.empty()) return plain(refusal(session, f, codes.blocked, codes.blocked_text));
    return std::nullopt;
}

// Fills in whatever is missing and does nothing when both parts are there, so it may be called
// before each signature. If the certificate fails after the key was made, the next call goes on
// with that key.
void Device::ensure_keys() {
    if (state_.private_key.empty()) {
        state_.private_key = generate_private_key();
        // A certificate belongs to one key. Emptying it here makes the next step issue a new one
        // for the new key.
        state_.certificate.clear();
        log_event("par de chaves RSA-2048 gerado");
    }
    if (state_.certificate.empty())
        set_certificate(
            self_signed_certificate(state_.private_key, {state_.cnpj, options_.serial_number}, CERTIFICATE_DAYS));
}

// certificate_info() comes first because it may throw: certificate and dates then keep their old
// values together. Taking the dates from the certificate itself keeps the status reply in step
// with what signs.
void Device::set_certificate(const std::string &pem) {
    const CertificateInfo info = certificate_info(pem);
    state_.certificate = info.pem;
    state_.cert_issued = info.not_before;
    state_.cert_expires = info.not_after;
}

// Subcommands 1 and 2 take the same path to activate a new device and differ in their success and
// failure codes. Subcommand 3 changes no activation data and only makes a new request for the
// existing key.
Device::Reply Device::activate(int32_t session, const ParsedRequest &r) {
    const std::string &sub = r.args[0], &code = r.args[1], &cnpj = r.args[2], &uf_text = r.args[3];
    // The reply says no more than 04099, so the log line is the only place where the reason can be
    // found.
    auto unknown = [&](const std::string &why) {
        log_event("AtivarSAT recusado: " + why);
        return unknown_error(session, "04");
    };
    int uf = 0;
    // Two digits at most, so stoi cannot overflow. Any other text leaves 0, which the range check
    // below refuses.
    if (all_digits(uf_text) && uf_text.size() <= 2) uf = std::stoi(uf_text);
    if (sub != "1" && sub != "2" && sub != "3") return unknown("subComando deve ser 1, 2 ou 3");
    // Applies to renewal as well, although that uses the stored CNPJ. The UF is tested as a range
    // only: 35 passes, 54 does not.
    if (cnpj.size() != 14 || !all_digits(cnpj) || uf < 11 || uf > 53)
        return plain(basic_reply(session, "04002", "SEFAZ não reconhece este SAT (CNPJ inválido)"));
    if (code.empty()) return unknown("código de ativação vazio");
    // A renewal is issued for the taxpayer the device is bound to, whatever CNPJ the request
    // carries.
    const DeviceIdentity who{sub == "3" ? state_.cnpj : cnpj, options_.serial_number};
    std::string csr;
    if (sub == "3") {  // a new request for the ICP-Brasil certificate of an active device
        if (!state_.activated) return unknown("renovação do certificado de um SAT não ativado");
        if (!code_matches(code, state_.code_hash)) return unknown("código de ativação inválido");
        // A device activated through its options may have no key pair yet; the request needs one
        // to be signed with.
        ensure_keys();
        csr = certificate_request(state_.private_key, who);
    } else if (state_.activated) {
        // Subcommands 1 and 2 end here on an active device, before the code is looked at, so a
        // second activation cannot replace its key or its code.
        return plain(basic_reply(session, "04003", "SAT já ativado"));
    } else {
        // All that may fail comes first: the device stays as it was then.
        const std::string key = generate_private_key();
        const std::string certificate = self_signed_certificate(key, who, CERTIFICATE_DAYS);
        csr = certificate_request(key, who);
        state_.cnpj = cnpj;
        state_.uf = uf;
        state_.private_key = key;
        set_certificate(certificate);
        state_.activated = true;
        state_.blocked = false;
        state_.code_hash = hash_code(code);
        state_.last_contact = timestamp(now_);  // activation goes through the tax authority
        log_event("SAT ativado para o CNPJ " + cnpj);
    }
    // The request is PEM text with line breaks, and extra fields are not passed through field(). A
    // further layer of Base64 makes it fit into one.
    csr = base64_encode(csr);
    if (sub == "1") return plain(basic_reply(session, "04000", "Ativado corretamente", {csr}));
    return plain(basic_reply(session, "04006", "CSR ICP-BRASIL criado com sucesso", {csr}));
}

Device::Reply Device::send_certificate(int32_t session, const ParsedRequest &r) {
    if (auto refused = refuse(session, "05", r.args[0])) return *refused;
    // The certificate is checked against the device's key, so there must be one. A key made only
    // now will not match a certificate issued earlier.
    ensure_keys();
    const auto certificate = certificate_for_key(r.args[1], state_.private_key);
    if (!certificate) {
        log_event("certificado recusado: não é X.509 em PEM ou Base64, ou não é da chave deste SAT");
        return plain(basic_reply(session, "05003", "Certificado inválido"));
    }
    // Stores the PEM form even when Base64 of DER was sent. From here on this certificate replaces
    // the self-signed one in the receipts' signatures.
    set_certificate(certificate->pem);
    log_event("certificado ICP-Brasil recebido, válido até " + state_.cert_expires);
    return plain(basic_reply(session, "05000", "Certificado transmitido com sucesso"));
}

// Goes from cheap checks to costly ones: access, size, document, taxpayer, software house, and
// only then keys and signature. A refused sale uses no receipt number and changes no sale data.
Device::Reply Device::sale(int32_t session, const ParsedRequest &r) {
    const Command &f = of_family("06");
    if (auto refused = refuse(session, "06", r.args[0])) return *refused;
    if (!r.sale_document) return plain(content_refusal(session, f, "06010", MSG_VALIDATION, r.sale_error));
    // Measured before parsing, so an oversized document is not read at all.
    if (r.sale_document->size() > MAX_SALE_DOCUMENT)
        return plain(refusal(session, f, "06005", "Tamanho do CF-e-SAT superior a 1.500KB"));
    SaleDocument doc(*r.sale_document);
    if (!doc.error().empty()) return plain(content_refusal(session, f, "06010", MSG_VALIDATION, doc.error()));
    if (doc.emitter_cnpj() != state_.cnpj)
        return plain(content_refusal(session, f, "06010", MSG_VALIDATION,
                                     "CNPJ do emitente difere do CNPJ do contribuinte vinculado ao SAT"));
    // Applies only once AssociarAssinatura has stored a signature; until then the software house
    // is not compared. Afterwards both its CNPJ and the signature text must be the same.
    if (!state_.ac_signature.empty() &&
        (doc.software_house_cnpj() != state_.ac_cnpj || doc.ac_signature() != state_.ac_signature))
        return plain(refusal(session, f, "06004", "Vinculação do AC não confere"));

    ensure_keys();
    Emission e = next_emission();
    std::string qr;
    // Builds and signs the receipt and fills the QR text. It must stay ahead of the assignments to
    // state_ below, as a failed signature throws.
    const std::string xml = doc.issue(e, {state_.private_key, state_.certificate}, qr);
    const std::string total = format_cents(doc.total_cents());

    state_.last_number = e.parts.number;
    state_.last_key = e.key;
    state_.last_emission = e.date + e.time;
    // Replaces the sale before it, so only the latest one can be canceled. The emitter and buyer
    // XML are kept because the cancellation document needs them and the request does not bring
    // them.
    state_.sale = LastSale{e.key, e.date, e.time, total, doc.buyer_id(), doc.emitter_xml(), doc.buyer_xml(), false};
    log_event("CF-e de venda emitido: CFe" + e.key);
    after_emission(e);

    // The head stays readable in both forms of the reply, so a client can see the result code
    // without unpacking anything.
    const std::string head = fiscal_reply(session, "06000", "Emitido com sucesso + conteúdo notas") + "|";
    const std::string tail = base64_encode(xml) + "|" + e.date + e.time + "|CFe" + e.key + "|" + total + "|" +
                             doc.buyer_id() + "|" + qr;
    const std::string packed = deflate_zlib(tail);
    std::string wire = head;
    // The count is that of the packed bytes, low byte first: 300 goes out as 2C 01 00 00. The
    // reader needs it because compressed data may contain any byte, '|' included.
    put_le32(wire, static_cast<uint32_t>(packed.size()));
    wire += packed;
    // Two forms of one reply: the first, uncompressed, is what answer() stores for later queries;
    // the second is what is sent now.
    return Reply{head + tail, wire};
}

// Cancels the latest sale with a receipt of its own. A wrong or already canceled sale gives 07002,
// a faulty cancellation document 07007; neither uses a number.
Device::Reply Device::cancel(int32_t session, const ParsedRequest &r) {
    const Command &f = of_family("07");
    if (auto refused = refuse(session, "07", r.args[0])) return *refused;
    const std::string &key = r.args[1];
    auto invalid_receipt = [&](const std::string &why) {
        log_event("cancelamento recusado: " + why);
        return plain(refusal(session, f, "07002", "Cupom inválido"));
    };
    auto invalid = [&](std::string_view why) {
        return plain(content_refusal(session, f, "07007", MSG_VALIDATION, why));
    };
    // Must come before the comparison below: with no sale stored, the bare text "CFe" would match
    // the empty key.
    if (state_.sale.key.empty()) return invalid_receipt("nenhum CF-e de venda emitido");
    // The state holds the key without its prefix, while the argument and chCanc carry "CFe" in
    // front.
    if (key != "CFe" + state_.sale.key)
        return invalid_receipt("a chave " + field(key) + " não é a do último CF-e de venda");
    if (state_.sale.canceled) return invalid_receipt("o último CF-e de venda já foi cancelado");
    const CancellationRequest request = parse_cancellation(r.args[2]);
    if (!request.error.empty()) return invalid(request.error);
    if (request.canceled_key != key) return invalid("chCanc difere da chave informada");
    if (!state_.ac_signature.empty() && (request.ac_cnpj != state_.ac_cnpj || request.sign_ac != state_.ac_signature))
        return invalid("vinculação do AC não confere");

    ensure_keys();
    Emission e = next_emission();
    // The stored sale supplies date, parties and total, so the cancellation repeats what was
    // issued.
    const CanceledSale sale{state_.sale.key,         state_.sale.date,      state_.sale.time,
                            state_.sale.emitter_xml, state_.sale.buyer_xml, state_.sale.total};
    std::string qr;
    const std::string xml = cancellation_document(request, sale, e, {state_.private_key, state_.certificate}, qr);

    state_.last_number = e.parts.number;
    state_.last_key = e.key;
    state_.last_emission = e.date + e.time;
    // The sale itself stays in the state: a second attempt then finds its key and is told that it
    // was canceled already.
    state_.sale.canceled = true;
    log_event("CF-e de cancelamento emitido: CFe" + e.key + " cancela CFe" + state_.sale.key);
    after_emission(e);

    // Total and buyer are those of the canceled sale, whereas date, time and key belong to the
    // cancellation. Unlike a sale's, this reply has no compressed part.
    const std::string text = fiscal_reply(session, "07000",
                                          "Cupom cancelado com sucesso + conteúdo CF-e-SAT cancelado") +
                             "|" + base64_encode(xml) + "|" + e.date + e.time + "|CFe" + e.key + "|" +
                             state_.sale.total + "|" + state_.sale.buyer_id + "|" + qr;
    return plain(text);
}

Device::Reply Device::end_to_end(int32_t session, const ParsedRequest &r) {
    const Command &f = of_family("09");
    if (auto refused = refuse(session, "09", r.args[0])) return *refused;
    // The family has no code for a rejected document: CC099, with the
    // rejection in cod and mensagemSEFAZ.
    SaleDocument doc(r.args[1]);
    if (!doc.error().empty()) return plain(content_refusal(session, f, "09099", "Erro desconhecido", doc.error()));
    if (doc.emitter_cnpj() != state_.cnpj)
        return plain(content_refusal(session, f, "09099", "Erro desconhecido",
                                     "CNPJ do emitente difere do CNPJ do contribuinte vinculado ao SAT"));
    // Without a link the test cannot reach the tax authority; the family
    // has no code for that either.
    if (options_.offline) {
        log_event("teste fim a fim: sem comunicação com a SEFAZ");
        return plain(basic_reply(session, "09099", "Erro desconhecido"));
    }
    // A test receipt: numbered like the next one, but the numbering stays.
    ensure_keys();
    // Takes the next number without recording it: with 41 as the last number the test shows
    // 000042, and so will the next real receipt.
    const Emission e = next_emission(true);
    std::string qr;
    const std::string xml = doc.issue(e, {state_.private_key, state_.certificate}, qr);
    log_event("teste fim a fim: CFe" + e.key);
    // While receipts wait, the last contact is left alone; transmit_pending() sets it when they go
    // out.
    if (state_.pending_first.empty()) state_.last_contact = e.date + e.time;
    return plain(basic_reply(session, "09000", "Emitido com sucesso",
                             {base64_encode(xml), e.date + e.time, six(e.parts.number), "CFe" + e.key}));
}

Device::Reply Device::status(int32_t session, const ParsedRequest &r) {
    if (auto refused = refuse(session, "10", r.args[0])) return *refused;
    // Derived from the serial number, so a device shows the same address after each restart
    // without storing it. The casts below matter: a negative char would print as eight hex digits
    // instead of two.
    const std::string mac_seed = sha256("mac:" + options_.serial_number);
    char mac[32];
    std::snprintf(mac, sizeof mac, "00:1E:0B:%02X:%02X:%02X", static_cast<unsigned char>(mac_seed[0]),
                  static_cast<unsigned char>(mac_seed[1]), static_cast<unsigned char>(mac_seed[2]));
    // Grows by 1 MB for every 200 receipts: number 199 still gives 26 MB, number 1000 gives 31 MB.
    const std::string used = std::to_string(26 + state_.last_number / 200) + " MB";
    const NetworkSettings &n = state_.network;
    // The fallbacks build on each other, so their order counts: issue date from today, expiry from
    // the issue date, last emission from the issue date at midnight, last contact from the last
    // emission. No date field is left empty on a new device.
    const std::string issued = state_.cert_issued.empty() ? local_format(now_, "%Y%m%d") : state_.cert_issued;
    const std::string expires = state_.cert_expires.empty() ? issued : state_.cert_expires;
    const std::string last = state_.last_emission.empty() ? issued + "000000" : state_.last_emission;
    const std::string contact = state_.last_contact.empty() ? last : state_.last_contact;
    // The queue is described by its two ends alone. Its last key is the last one emitted, because
    // after_emission() adds each new receipt while others wait.
    const std::string waiting_last = state_.pending_first.empty() ? std::string() : state_.last_key;
    std::vector<std::string> fields = {options_.serial_number,
                                       n.lan_type,
                                       n.ip,
                                       mac,
                                       n.mask,
                                       n.gateway,
                                       n.dns1,
                                       n.dns2,
                                       options_.offline ? "NAO_CONECTADO" : "CONECTADO",
                                       "ALTO",
                                       "4096 MB",
                                       used,
                                       timestamp(now_),
                                       state_.software_version,
                                       "00.08",
                                       state_.last_key,
                                       state_.pending_first,
                                       waiting_last,
                                       last,
                                       contact,
                                       issued,
                                       expires,
                                       state_.blocked ? "1" : "0"};
    // This counts the names, not the vector above. The vector must have one entry per name in the
    // same order, since the loop below matches them by index.
    static_assert(std::size(STATUS_FIELDS) == 23);
    // Fields set from outside, as given; DH_ATUAL also as an offset.
    for (const auto &[name, value] : options_.status)
        for (std::size_t i = 0; i < std::size(STATUS_FIELDS); ++i)
            if (STATUS_FIELDS[i] == name) {
                // Shifts only the reported clock: "+300" shows a time five minutes ahead, while
                // receipts and log go on with now_.
                const auto offset = name == "DH_ATUAL" ? signed_seconds(value) : std::nullopt;
                fields[i] = offset ? timestamp(now_ + *offset) : value;
            }
    std::string text = basic_reply(session, "10000", "Resposta com Sucesso");
    for (const std::string &f : fields) (text += "|") += f;
    return plain(text);
}

Device::Reply Device::configure_network(int32_t session, const ParsedRequest &r) {
    // Before activation the device has no code to check: the network must
    // be set up to reach the tax authority for the activation itself.
    if (state_.activated)
        if (auto refused = refuse(session, "12", r.args[0])) return *refused;
    // The client gets the same 12002 for any fault in the settings; the log tells them apart.
    auto invalid = [&](std::string_view why) {
        log_event("configuração de rede recusada: " + std::string(why));
        return plain(basic_reply(session, "12002", "Dados fora do padrão a ser informado"));
    };
    pugi::xml_document doc;
    if (!doc.load_buffer(r.args[1].data(), r.args[1].size())) return invalid("XML mal formado");
    const pugi::xml_node config = doc.child("config");
    if (!config) return invalid("elemento config ausente");
    NetworkSettings n;
    // A missing interface type means Ethernet, but an element that is present and empty is refused
    // below. The LAN type has no default and must be given.
    n.interface_type = config.child("tipoInter") ? config.child("tipoInter").text().as_string() : "ETHE";
    n.lan_type = config.child("tipoLan").text().as_string();
    if (n.interface_type != "ETHE" && n.interface_type != "WIFI") return invalid("tipoInter inválido");
    if (n.lan_type != "DHCP" && n.lan_type != "IPFIX" && n.lan_type != "PPPoE") return invalid("tipoLan inválido");
    // Returns whether the address is acceptable. An empty one passes unless required and leaves
    // the default; one that is given must be valid even where it is not required, as with DHCP.
    auto address = [&](const char *name, std::string &out, bool required) {
        const std::string v = config.child(name).text().as_string();
        if (v.empty()) return !required;
        if (!is_ipv4(v)) return false;
        out = v;
        return true;
    };
    const bool fixed = n.lan_type == "IPFIX";
    if (!address("lanIP", n.ip, fixed) || !address("lanMask", n.mask, fixed) || !address("lanGW", n.gateway, fixed) ||
        !address("lanDNS1", n.dns1, false) || !address("lanDNS2", n.dns2, false))
        return invalid("endereço IP inválido ou ausente");
    // Stored only after every check, so a refused configuration leaves the old one whole. As `n`
    // starts from defaults, an address not sent is reset and not carried over.
    state_.network = n;
    log_event("interface de rede configurada: " + n.interface_type + " " + n.lan_type);
    return plain(basic_reply(session, "12000", "Rede configurada com sucesso"));
}

Device::Reply Device::session_query(int32_t session, const ParsedRequest &r) {
    if (auto refused = refuse(session, "11", r.args[0])) return *refused;
    int32_t wanted = 0;
    try {
        std::size_t used = 0;
        // stoi stops at the first character that is no digit, hence the comparison: "12x" uses two
        // of three characters and is refused. Text without a number or beyond the int range throws
        // by itself, with the same reply.
        wanted = std::stoi(r.args[1], &used);
        if (used != r.args[1].size()) throw std::invalid_argument("trailing characters");
    } catch (const std::exception &) {
        return plain(basic_reply(session, "11003", "Sessão não existe"));
    }
    // Runs from the newest reply back. The reply is returned as stored, with the session number of
    // the original request and not that of this query.
    for (auto it = state_.sessions.rbegin(); it != state_.sessions.rend(); ++it)
        if (it->first == wanted) return plain(it->second);
    return plain(basic_reply(session, "11003", "Sessão não existe"));
}

Device::Reply Device::last_fiscal(int32_t session, const ParsedRequest &r) {
    if (auto refused = refuse(session, "19", r.args[0])) return *refused;
    // Stays empty until the first sale or cancellation has been answered, even if only with a
    // refusal.
    if (state_.last_fiscal_reply.empty()) return plain(basic_reply(session, "19003", "Não existe sessão fiscal"));
    return plain(state_.last_fiscal_reply);
}

Device::Reply Device::associate(int32_t session, const ParsedRequest &r) {
    if (auto refused = refuse(session, "13", r.args[0])) return *refused;
    const std::string &cnpjs = r.args[1], &signature = r.args[2];
    // signAC is the software house's RSA-2048 signature: 256 bytes.
    const auto decoded = base64_decode(signature);
    // 256 bytes are exactly 344 Base64 characters with the padding. Text with line breaks does not
    // decode and ends here too.
    if (!decoded || decoded->size() != 256)
        return plain(basic_reply(session, "13003", "Assinatura fora do padrão especificado"));
    if (cnpjs.size() != 28 || !all_digits(cnpjs)) {
        log_event("associação recusada: CNPJvalue deve ter os 28 dígitos dos CNPJ da software house e do contribuinte");
        return plain(basic_reply(session, "13004", MSG_VALIDATION));
    }
    // The first 14 digits are the software house, the last 14 the taxpayer, who must be the one
    // the device is bound to.
    if (cnpjs.substr(14) != state_.cnpj)
        return plain(
            basic_reply(session, "13007", "CNPJ do contribuinte difere daquele constante da parametrização de uso"));
    state_.ac_cnpj = cnpjs.substr(0, 14);
    // Kept as the Base64 text received, since sale() and cancel() compare it as text with the
    // signature in the document.
    state_.ac_signature = signature;
    log_event("assinatura do AC associada: software house " + state_.ac_cnpj);
    return plain(basic_reply(session, "13000", "Assinatura do AC registrada"));
}

Device::Reply Device::update_software(int32_t session, const ParsedRequest &r) {
    if (auto refused = refuse(session, "14", r.args[0])) return *refused;
    // Nothing is installed: the version stays the same and the reply reports success.
    log_event("software básico verificado: versão " + state_.software_version + " é a atual");
    return plain(basic_reply(session, "14000", "Software atualizado com sucesso"));
}

Device::Reply Device::extract_logs(int32_t session, const ParsedRequest &r) {
    if (auto refused = refuse(session, "15", r.args[0])) return *refused;
    // Logged before the lines are collected, so the extraction appears in its own output.
    log_event("extração de logs");
    std::string text;
    for (const std::string &line : state_.log) (text += line) += "\n";
    // Log lines contain '|' and line breaks, which would break up the reply; Base64 turns them
    // into one field.
    return plain(basic_reply(session, "15000", "Transferência completa", {base64_encode(text)}));
}

Device::Reply Device::block(int32_t session, const ParsedRequest &r) {
    if (auto refused = refuse(session, "16", r.args[0])) return *refused;
    // Reached on a blocked device because the row for this family has no `blocked` code, so
    // refuse() leaves the answer to this line.
    if (state_.blocked) return plain(basic_reply(session, "16002", "Equipamento SAT já está bloqueado"));
    state_.blocked = true;
    log_event("SAT bloqueado pelo contribuinte");
    return plain(basic_reply(session, "16000", "Equipamento SAT bloqueado com sucesso"));
}

Device::Reply Device::unblock(int32_t session, const ParsedRequest &r) {
    if (auto refused = refuse(session, "17", r.args[0])) return *refused;
    if (!state_.blocked) return plain(basic_reply(session, "17005", "SAT ja desbloqueado"));
    state_.blocked = false;
    log_event("SAT desbloqueado pelo contribuinte");
    return plain(basic_reply(session, "17000", "Equipamento SAT desbloqueado com sucesso"));
}

// Does not use refuse(), which knows only the activation code: option 2 checks the emergency code
// instead, for a taxpayer who has lost the other. It works on a blocked device as well.
Device::Reply Device::change_code(int32_t session, const ParsedRequest &r) {
    const Command &f = of_family("18");
    const std::string &code = r.args[0], &option = r.args[1], &fresh = r.args[2], &confirmation = r.args[3];
    if (!state_.activated) return plain(refusal(session, f, f.refusals.not_active, MSG_WRONG_CODE));
    if (option == "1") {
        if (!code_matches(code, state_.code_hash)) return plain(basic_reply(session, "18001", MSG_WRONG_CODE));
    } else if (option == "2") {
        if (!code_matches(code, state_.emergency_hash))
            return plain(basic_reply(session, "18002", "Código de ativação de emergência incorreto"));
    } else {
        log_event("troca de código recusada: opcao deve ser 1 ou 2");
        return unknown_error(session, "18");
    }
    if (fresh.empty() || fresh != confirmation) {
        log_event("troca de código recusada: novo código vazio ou diferente da confirmação");
        return unknown_error(session, "18");
    }
    // The new hash gets a new salt. The emergency code stays valid and can be used again.
    state_.code_hash = hash_code(fresh);
    log_event(option == "1" ? "código de ativação alterado" : "código de ativação alterado com o código de emergência");
    return plain(basic_reply(session, "18000", "Código de ativação alterado com sucesso"));
}

// Plans a receipt without changing the counter: the caller must store the number once the document
// is signed, or the next receipt gets it again. The code in the key is random, so two calls
// usually give different keys.
Emission Device::next_emission(bool test) {
    Emission e;
    e.parts = KeyParts{state_.uf,
                       local_format(now_, "%y%m"),
                       state_.cnpj,
                       options_.serial_number,
                       state_.last_number >= MAX_RECEIPT_NUMBER ? 1 : state_.last_number + 1,
                       random_digits(6)};
    e.key = access_key(e.parts);
    e.date = local_format(now_, "%Y%m%d");
    e.time = local_format(now_, "%H%M%S");
    e.test = test;
    return e;
}

// The form is salt, colon, hex digest: 16 + 1 + 64 = 81 characters. Because of the random salt the
// same code gives another hash each time, so hashes can only be compared through code_matches().
std::string Device::hash_code(std::string_view code) {
    const std::string salt = random_digits(16);
    return salt + ":" + to_hex(sha256(salt + std::string(code)));
}

bool Device::code_matches(std::string_view code, const std::string &hash) const {
    const auto colon = hash.find(':');
    // An empty hash has no colon, so a state without a stored code matches nothing.
    if (colon == std::string::npos) return false;
    return equal_constant_time(to_hex(sha256(hash.substr(0, colon) + std::string(code))),
                               std::string_view(hash).substr(colon + 1));
}

std::string Device::random_digits(int n) {
    std::uniform_int_distribution<int> digit(0, 9);
    std::string out;
    for (int i = 0; i < n; ++i) out += char('0' + digit(random_));
    return out;
}

void Device::log_event(const std::string &message) {
    // The time is now_, not the clock, so whoever logs outside a request must set it first, as
    // transmit_pending() does.
    state_.log.push_back(timestamp(now_) + "|SAT|info|" + message);
    while (state_.log.size() > MAX_LOG_LINES) state_.log.pop_front();
}

void Device::remember_session(int32_t session, const std::string &text) {
    auto &sessions = state_.sessions;
    // A session number has one entry at most. Removing the old one and appending the new also
    // makes it the youngest, the last to be dropped.
    std::erase_if(sessions, [session](const auto &s) { return s.first == session; });
    sessions.emplace_back(session, text);
    std::size_t bytes = 0;
    for (const auto &s : sessions) bytes += s.second.size();
    // The newest reply is kept even if it exceeds the byte limit by itself, so the client can
    // still ask for it. With 65 short replies just the oldest goes.
    while (sessions.size() > 1 && (sessions.size() > MAX_SESSIONS || bytes > MAX_SESSION_BYTES)) {
        bytes -= sessions.front().second.size();
        sessions.pop_front();
    }
}

// A receipt waits when there is no link, but also when others wait already, which keeps the
// transmission in order of emission. Only the first key is stored; the later ones lie between it
// and last_key.
void Device::after_emission(const Emission &e) {
    if (options_.offline || !state_.pending_first.empty()) {
        if (state_.pending_first.empty()) state_.pending_first = e.key;
        log_event("CFe" + e.key + " aguarda transmissão: " +
                  (options_.offline ? "sem comunicação com a SEFAZ" : "vai com os que aguardam antes dele"));
        return;
    }
    state_.last_contact = e.date + e.time;
}

void Device::transmit_pending() {
    // Cleared before the check, so a due time is used up even when nothing waits.
    transmission_due_.reset();
    if (state_.pending_first.empty()) return;
    // This runs outside answer(), so now_ still holds the time of the last request. The log line
    // comes before the clearing because it names the first waiting key.
    now_ = std::time(nullptr);
    log_event("CF-e transmitidos à SEFAZ: CFe" + state_.pending_first + " a CFe" + state_.last_key);
    state_.pending_first.clear();
    state_.last_contact = timestamp(now_);
    save();
}

void Device::save() const {
    // Without a state file the device lives in memory only and its state ends with the process.
    if (file_) file_->save(state_);
}

}  // namespace ziduve::emu
