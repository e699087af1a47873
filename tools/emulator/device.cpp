#include "device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "cfe.h"
#include "crypto.h"
#include "util.h"

namespace ziduve::emu {

namespace {

constexpr std::size_t MAX_SESSIONS = 64;
constexpr std::size_t MAX_SESSION_BYTES = 4u << 20;
constexpr std::size_t MAX_LOG_LINES = 1000;
constexpr std::size_t MAX_SALE_DOCUMENT = 1536000;  // 1.500 KB
constexpr int MAX_RECEIPT_NUMBER = 999999;
constexpr int CERTIFICATE_DAYS = 5 * 365;
// The tax authority's rejection code for a document refused on content,
// in the cod field; its text (what is wrong) goes into mensagemSEFAZ.
constexpr const char *CONTENT_REJECTION = "1999";
constexpr const char *NO_ALERT = "0000";  // CCCC of a sale or cancellation

constexpr const char *MSG_WRONG_CODE = "Código de ativação inválido";
constexpr const char *MSG_NOT_ACTIVE = "SAT ainda não ativado";
constexpr const char *MSG_BLOCKED = "SAT bloqueado pelo contribuinte";
constexpr const char *MSG_VALIDATION = "Erro de validação do conteúdo";

// The common refusals of a command family, with the standard's codes. A
// family without a "not activated" code answers its "invalid activation
// code" instead (the device has no code yet); one without a "blocked" code
// for a command that a blocked device cannot carry out answers CC099.
struct Family {
    std::string_view family;
    std::string_view not_active;  // code; its text is MSG_NOT_ACTIVE for CC002, else MSG_WRONG_CODE
    std::string_view blocked;     // empty: the command works on a blocked device
    std::string_view blocked_text;
    bool fiscal;  // the six-field layout of sales and cancellations
};

constexpr Family FAMILIES[] = {
    {"04", "04099", "", "", false},
    {"05", "05001", "", "", false},
    {"06", "06002", "06006", MSG_BLOCKED, true},
    {"07", "07001", "07003", MSG_BLOCKED, true},
    {"08", "08099", "", "", false},
    {"09", "09002", "09099", "Erro desconhecido", false},
    {"10", "10001", "", "", false},
    {"11", "11002", "", "", false},
    {"12", "12001", "", "", false},
    {"13", "13001", "", "", false},
    {"14", "14001", "", "", false},
    {"15", "15001", "", "", false},
    {"16", "16001", "", "", false},
    {"17", "17001", "", "", false},
    {"18", "18001", "", "", false},
    {"19", "19002", "", "", false},
};

const Family &family_of(std::string_view family) {
    for (const Family &f : FAMILIES)
        if (f.family == family) return f;
    return FAMILIES[0];
}

std::string_view unknown_text(std::string_view family) {
    if (family == "04") return "Erro desconhecido na ativacao";
    if (family == "06" || family == "07") return "Erro desconhecido na emissão";
    return "Erro desconhecido";
}

std::string six(int64_t v) {
    char out[24];
    std::snprintf(out, sizeof out, "%06lld", static_cast<long long>(v));
    return out;
}

// A text that can stand as one reply field.
std::string field(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c == '|' || c == '\n' || c == '\r') c = ' ';
    return out;
}

// session|EEEEE|mensagem|cod|mensagemSEFAZ, then the extra fields.
std::string basic_reply(int32_t session, std::string_view code, std::string_view message,
                        std::initializer_list<std::string_view> extra = {}, std::string_view cod = "",
                        std::string_view sefaz = "") {
    std::string out = six(session) + "|" + std::string(code) + "|" + field(message) + "|" + std::string(cod) + "|" +
                      field(sefaz);
    for (std::string_view e : extra) (out += "|") += e;
    return out;
}

// session|EEEEE|CCCC|mensagem|cod|mensagemSEFAZ: a refused sale or
// cancellation, or the head of an accepted one.
std::string fiscal_reply(int32_t session, std::string_view code, std::string_view message, std::string_view cod = "",
                         std::string_view sefaz = "") {
    return six(session) + "|" + std::string(code) + "|" + NO_ALERT + "|" + field(message) + "|" + std::string(cod) +
           "|" + field(sefaz);
}

// A refusal in the family's layout.
std::string refusal(int32_t session, const Family &f, std::string_view code, std::string_view message,
                    std::string_view cod = "", std::string_view sefaz = "") {
    return f.fiscal ? fiscal_reply(session, code, message, cod, sefaz)
                    : basic_reply(session, code, message, {}, cod, sefaz);
}

// A document refused on content: the rejection in cod and mensagemSEFAZ.
std::string content_refusal(int32_t session, const Family &f, std::string_view code, std::string_view message,
                            std::string_view why) {
    return refusal(session, f, code, message, CONTENT_REJECTION, why);
}

bool is_ipv4(const std::string &text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

std::string result_code(const std::string &reply) {
    const auto a = reply.find('|');
    if (a == std::string::npos) return {};
    const auto b = reply.find('|', a + 1);
    return reply.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string errno_text(const std::string &what) { return what + ": " + std::strerror(errno); }

bool write_all(int fd, std::string_view text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string read_all(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(errno_text("cannot read the state file"));
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// Temporary files of the state file are "<state>.tmp-XXXXXX".
constexpr std::string_view TEMP_SUFFIX = ".tmp-";

}  // namespace

Device::Device(DeviceOptions options) : options_(std::move(options)), random_(std::random_device{}()) {
    if (options_.serial_number.size() != 9 || !all_digits(options_.serial_number))
        throw std::invalid_argument("the serial number must have 9 digits");
    now_ = std::time(nullptr);
    bool loaded = false;
    if (!options_.state_file.empty()) {
        lock_state_file();
        try {
            const int fd = ::open(options_.state_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd >= 0) {
                std::string text;
                try {
                    text = read_all(fd);
                } catch (...) {
                    ::close(fd);
                    throw;
                }
                ::close(fd);
                state_ = parse_state(text);
                loaded = true;
            } else if (errno != ENOENT) {
                throw std::runtime_error(errno_text("cannot read state file " + options_.state_file));
            }
        } catch (...) {
            ::close(lock_fd_);
            throw;
        }
    }
    if (state_.emergency_hash.empty()) state_.emergency_hash = hash_code(options_.emergency_code);
    if (options_.activation_code && !state_.activated) {
        if (options_.cnpj.size() != 14 || !all_digits(options_.cnpj)) {
            if (lock_fd_ >= 0) ::close(lock_fd_);
            throw std::invalid_argument("the taxpayer CNPJ must have 14 digits");
        }
        // The key pair is made with the first signature: a device started
        // activated for a test that never signs does without.
        state_.activated = true;
        state_.code_hash = hash_code(*options_.activation_code);
        state_.cnpj = options_.cnpj;
        state_.uf = options_.uf;
        log_event("SAT ativado na partida");
    }
    if (!loaded || options_.activation_code) save();
}

Device::~Device() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

void Device::lock_state_file() {
    // A lock file beside the state file: the state file itself is replaced
    // on every save. The kernel drops the lock with the process, however it
    // ends.
    const std::string path = options_.state_file + ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::runtime_error(errno_text("cannot open lock file " + path));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int saved = errno;
        std::string holder = read_all(fd);
        ::close(fd);
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\r')) holder.pop_back();
        if (saved == EWOULDBLOCK)
            throw std::runtime_error("state file " + options_.state_file + " is in use by another emulator" +
                                     (holder.empty() ? std::string() : " (pid " + holder + ")"));
        errno = saved;
        throw std::runtime_error(errno_text("cannot lock " + path));
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        ::close(fd);
        throw std::runtime_error(errno_text("cannot write lock file " + path));
    }
    lock_fd_ = fd;
    // Temporary files left by a device that was killed while saving.
    namespace fs = std::filesystem;
    const fs::path state(options_.state_file);
    const std::string prefix = state.filename().string() + std::string(TEMP_SUFFIX);
    std::error_code ec;
    const fs::path folder = state.has_parent_path() ? state.parent_path() : fs::path(".");
    for (const auto &entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
            fs::remove(entry.path(), ec);
    }
}

std::optional<std::string> Device::answer(const ParsedRequest &request) {
    now_ = std::time(nullptr);
    if (!request.session || argument_count(request.command) < 0) {
        log_event("requisição descartada: sem número de sessão ou comando desconhecido");
        save();
        return std::nullopt;
    }
    const int32_t session = *request.session;
    const Reply reply = dispatch(session, request);
    const bool session_query = request.command == "ConsultarNumeroSessao" ||
                               request.command == "ConsultarUltimaSessaoFiscal";
    if (!session_query) remember_session(session, reply.text);
    if (request.command == "EnviarDadosVenda" || request.command == "CancelarUltimaVenda")
        state_.last_fiscal_reply = reply.text;
    log_event(request.command + " sessão " + six(session) + ": " + result_code(reply.text));
    save();
    return reply.wire;
}

Device::Reply Device::dispatch(int32_t session, const ParsedRequest &r) {
    struct Handler {
        std::string_view command;
        std::string_view family;
        Reply (Device::*run)(int32_t, const ParsedRequest &);
    };
    static constexpr Handler handlers[] = {
        {"AtivarSAT", "04", &Device::activate},
        {"ComunicarCertificadoICPBRASIL", "05", &Device::send_certificate},
        {"EnviarDadosVenda", "06", &Device::sale},
        {"CancelarUltimaVenda", "07", &Device::cancel},
        {"ConsultarSAT", "08", nullptr},
        {"TesteFimAFim", "09", &Device::end_to_end},
        {"ConsultarStatusOperacional", "10", &Device::status},
        {"ConsultarNumeroSessao", "11", &Device::session_query},
        {"ConfigurarInterfaceDeRede", "12", &Device::configure_network},
        {"AssociarAssinatura", "13", &Device::associate},
        {"AtualizarSoftwareSAT", "14", &Device::update_software},
        {"ExtrairLogs", "15", &Device::extract_logs},
        {"BloquearSAT", "16", &Device::block},
        {"DesbloquearSAT", "17", &Device::unblock},
        {"TrocarCodigoDeAtivacaoSAT", "18", &Device::change_code},
        {"ConsultarUltimaSessaoFiscal", "19", &Device::last_fiscal},
    };
    for (const Handler &h : handlers) {
        if (h.command != r.command) continue;
        if (!h.run) return plain(basic_reply(session, "08000", "SAT em Operação"));
        if (r.args.size() < static_cast<std::size_t>(argument_count(r.command))) {
            log_event(std::string(r.command) + ": argumentos ausentes");
            return unknown_error(session, h.family);
        }
        try {
            return (this->*h.run)(session, r);
        } catch (const CryptoError &e) {
            log_event(std::string(r.command) + ": falha de criptografia: " + e.what());
            if (h.family == "04")
                return plain(basic_reply(
                    session, r.args[0] == "1" ? "04001" : "04007",
                    r.args[0] == "1" ? "Erro na criação do certificado" : "Erro na criação do CSR ICP-BRASIL"));
            return unknown_error(session, h.family);
        }
    }
    return plain(basic_reply(session, "08099", "Erro desconhecido"));  // not reached: the command was known
}

Device::Reply Device::unknown_error(int32_t session, std::string_view family) {
    return plain(refusal(session, family_of(family), std::string(family) + "099", unknown_text(family)));
}

std::optional<Device::Reply> Device::refuse(int32_t session, std::string_view family, std::string_view code) {
    const Family &f = family_of(family);
    if (!state_.activated) {
        const bool own_code = f.not_active.substr(2) == "002";
        return plain(refusal(session, f, f.not_active, own_code ? MSG_NOT_ACTIVE : MSG_WRONG_CODE));
    }
    if (!code_matches(code, state_.code_hash))
        return plain(refusal(session, f, std::string(family) + "001", MSG_WRONG_CODE));
    if (state_.blocked && !f.blocked.empty()) return plain(refusal(session, f, f.blocked, f.blocked_text));
    return std::nullopt;
}

void Device::ensure_keys() {
    if (state_.private_key.empty()) {
        state_.private_key = generate_private_key();
        state_.certificate.clear();
        log_event("par de chaves RSA-2048 gerado");
    }
    if (state_.certificate.empty())
        set_certificate(
            self_signed_certificate(state_.private_key, {state_.cnpj, options_.serial_number}, CERTIFICATE_DAYS));
}

void Device::set_certificate(const std::string &pem) {
    const CertificateInfo info = certificate_info(pem);
    state_.certificate = info.pem;
    state_.cert_issued = info.not_before;
    state_.cert_expires = info.not_after;
}

Device::Reply Device::activate(int32_t session, const ParsedRequest &r) {
    const std::string &sub = r.args[0], &code = r.args[1], &cnpj = r.args[2], &uf_text = r.args[3];
    auto unknown = [&](const std::string &why) {
        log_event("AtivarSAT recusado: " + why);
        return unknown_error(session, "04");
    };
    int uf = 0;
    if (all_digits(uf_text) && uf_text.size() <= 2) uf = std::stoi(uf_text);
    if (sub != "1" && sub != "2" && sub != "3") return unknown("subComando deve ser 1, 2 ou 3");
    if (cnpj.size() != 14 || !all_digits(cnpj) || uf < 11 || uf > 53)
        return plain(basic_reply(session, "04002", "SEFAZ não reconhece este SAT (CNPJ inválido)"));
    if (code.empty()) return unknown("código de ativação vazio");
    const DeviceIdentity who{sub == "3" ? state_.cnpj : cnpj, options_.serial_number};
    std::string csr;
    if (sub == "3") {  // a new request for the ICP-Brasil certificate of an active device
        if (!state_.activated) return unknown("renovação do certificado de um SAT não ativado");
        if (!code_matches(code, state_.code_hash)) return unknown("código de ativação inválido");
        ensure_keys();
        csr = certificate_request(state_.private_key, who);
    } else if (state_.activated) {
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
        log_event("SAT ativado para o CNPJ " + cnpj);
    }
    csr = base64_encode(csr);
    if (sub == "1") return plain(basic_reply(session, "04000", "Ativado corretamente", {csr}));
    return plain(basic_reply(session, "04006", "CSR ICP-BRASIL criado com sucesso", {csr}));
}

Device::Reply Device::send_certificate(int32_t session, const ParsedRequest &r) {
    if (auto refused = refuse(session, "05", r.args[0])) return *refused;
    ensure_keys();
    const auto certificate = certificate_for_key(r.args[1], state_.private_key);
    if (!certificate) {
        log_event("certificado recusado: não é X.509 em PEM ou Base64, ou não é da chave deste SAT");
        return plain(basic_reply(session, "05003", "Certificado inválido"));
    }
    set_certificate(certificate->pem);
    log_event("certificado ICP-Brasil recebido, válido até " + state_.cert_expires);
    return plain(basic_reply(session, "05000", "Certificado transmitido com sucesso"));
}

Device::Reply Device::sale(int32_t session, const ParsedRequest &r) {
    const Family &f = family_of("06");
    if (auto refused = refuse(session, "06", r.args[0])) return *refused;
    if (!r.sale_document) return plain(content_refusal(session, f, "06010", MSG_VALIDATION, r.sale_error));
    if (r.sale_document->size() > MAX_SALE_DOCUMENT)
        return plain(refusal(session, f, "06005", "Tamanho do CF-e-SAT superior a 1.500KB"));
    SaleDocument doc(*r.sale_document);
    if (!doc.error().empty()) return plain(content_refusal(session, f, "06010", MSG_VALIDATION, doc.error()));
    if (doc.emitter_cnpj() != state_.cnpj)
        return plain(content_refusal(session, f, "06010", MSG_VALIDATION,
                                     "CNPJ do emitente difere do CNPJ do contribuinte vinculado ao SAT"));
    if (!state_.ac_signature.empty() &&
        (doc.software_house_cnpj() != state_.ac_cnpj || doc.ac_signature() != state_.ac_signature))
        return plain(refusal(session, f, "06004", "Vinculação do AC não confere"));

    ensure_keys();
    Emission e = next_emission();
    std::string qr;
    const std::string xml = doc.issue(e, {state_.private_key, state_.certificate}, qr);
    const std::string total = format_cents(doc.total_cents());

    state_.last_number = e.parts.number;
    state_.last_key = e.key;
    state_.last_emission = e.date + e.time;
    state_.sale = LastSale{e.key, e.date, e.time, total, doc.buyer_id(), doc.emitter_xml(), doc.buyer_xml(), false};
    log_event("CF-e de venda emitido: CFe" + e.key);

    const std::string head = fiscal_reply(session, "06000", "Emitido com sucesso + conteúdo notas") + "|";
    const std::string tail = base64_encode(xml) + "|" + e.date + e.time + "|CFe" + e.key + "|" + total + "|" +
                             doc.buyer_id() + "|" + qr;
    const std::string packed = deflate_zlib(tail);
    std::string wire = head;
    put_le32(wire, static_cast<uint32_t>(packed.size()));
    wire += packed;
    return Reply{head + tail, wire};
}

Device::Reply Device::cancel(int32_t session, const ParsedRequest &r) {
    const Family &f = family_of("07");
    if (auto refused = refuse(session, "07", r.args[0])) return *refused;
    const std::string &key = r.args[1];
    auto invalid_receipt = [&](const std::string &why) {
        log_event("cancelamento recusado: " + why);
        return plain(refusal(session, f, "07002", "Cupom inválido"));
    };
    auto invalid = [&](std::string_view why) {
        return plain(content_refusal(session, f, "07007", MSG_VALIDATION, why));
    };
    if (state_.sale.key.empty()) return invalid_receipt("nenhum CF-e de venda emitido");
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
    const CanceledSale sale{state_.sale.key,         state_.sale.date,      state_.sale.time,
                            state_.sale.emitter_xml, state_.sale.buyer_xml, state_.sale.total};
    std::string qr;
    const std::string xml = cancellation_document(request, sale, e, {state_.private_key, state_.certificate}, qr);

    state_.last_number = e.parts.number;
    state_.last_key = e.key;
    state_.last_emission = e.date + e.time;
    state_.sale.canceled = true;
    log_event("CF-e de cancelamento emitido: CFe" + e.key + " cancela CFe" + state_.sale.key);

    const std::string text = fiscal_reply(session, "07000",
                                          "Cupom cancelado com sucesso + conteúdo CF-e-SAT cancelado") +
                             "|" + base64_encode(xml) + "|" + e.date + e.time + "|CFe" + e.key + "|" +
                             state_.sale.total + "|" + state_.sale.buyer_id + "|" + qr;
    return plain(text);
}

Device::Reply Device::end_to_end(int32_t session, const ParsedRequest &r) {
    const Family &f = family_of("09");
    if (auto refused = refuse(session, "09", r.args[0])) return *refused;
    // The family has no code for a rejected document: CC099, with the
    // rejection in cod and mensagemSEFAZ.
    SaleDocument doc(r.args[1]);
    if (!doc.error().empty()) return plain(content_refusal(session, f, "09099", "Erro desconhecido", doc.error()));
    if (doc.emitter_cnpj() != state_.cnpj)
        return plain(content_refusal(session, f, "09099", "Erro desconhecido",
                                     "CNPJ do emitente difere do CNPJ do contribuinte vinculado ao SAT"));
    // A test receipt: numbered like the next one, but the numbering stays.
    ensure_keys();
    const Emission e = next_emission(true);
    std::string qr;
    const std::string xml = doc.issue(e, {state_.private_key, state_.certificate}, qr);
    log_event("teste fim a fim: CFe" + e.key);
    return plain(basic_reply(session, "09000", "Emitido com sucesso",
                             {base64_encode(xml), e.date + e.time, six(e.parts.number), "CFe" + e.key}));
}

Device::Reply Device::status(int32_t session, const ParsedRequest &r) {
    if (auto refused = refuse(session, "10", r.args[0])) return *refused;
    const std::string mac_seed = sha256("mac:" + options_.serial_number);
    char mac[32];
    std::snprintf(mac, sizeof mac, "00:1E:0B:%02X:%02X:%02X", static_cast<unsigned char>(mac_seed[0]),
                  static_cast<unsigned char>(mac_seed[1]), static_cast<unsigned char>(mac_seed[2]));
    const std::string used = std::to_string(26 + state_.last_number / 200) + " MB";
    const NetworkSettings &n = state_.network;
    const std::string issued = state_.cert_issued.empty() ? local_format(now_, "%Y%m%d") : state_.cert_issued;
    const std::string expires = state_.cert_expires.empty() ? issued : state_.cert_expires;
    const std::string last = state_.last_emission.empty() ? issued + "000000" : state_.last_emission;
    std::vector<std::string> fields{options_.serial_number,
                                    n.lan_type,
                                    n.ip,
                                    mac,
                                    n.mask,
                                    n.gateway,
                                    n.dns1,
                                    n.dns2,
                                    "CONECTADO",
                                    "ALTO",
                                    "4096 MB",
                                    used,
                                    timestamp(now_),
                                    state_.software_version,
                                    "00.08",
                                    state_.last_key,
                                    state_.last_key,
                                    state_.last_key,
                                    last,
                                    last,
                                    issued,
                                    expires,
                                    state_.blocked ? "1" : "0"};
    static constexpr const char *names[] = {
        "NSERIE",    "TIPO_LAN",  "LAN_IP",       "LAN_MAC",         "LAN_MASK",       "LAN_GW",
        "LAN_DNS_1", "LAN_DNS_2", "STATUS_LAN",   "NIVEL_BATERIA",   "MT_TOTAL",       "MT_USADA",
        "DH_ATUAL",  "VER_SB",    "VER_LAYOUT",   "ULTIMO_CF_E_SAT", "LISTA_INICIAL",  "LISTA_FINAL",
        "DH_CFe",    "DH_ULTIMA", "CERT_EMISSAO", "CERT_VENCIMENTO", "ESTADO_OPERACAO"};
    for (const auto &[name, value] : options_.status_fields)
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (name == names[i]) fields[i] = value;
    std::string text = basic_reply(session, "10000", "Resposta com Sucesso");
    for (const std::string &f : fields) (text += "|") += f;
    return plain(text);
}

Device::Reply Device::configure_network(int32_t session, const ParsedRequest &r) {
    // Before activation the device has no code to check: the network must
    // be set up to reach the tax authority for the activation itself.
    if (state_.activated)
        if (auto refused = refuse(session, "12", r.args[0])) return *refused;
    auto invalid = [&](std::string_view why) {
        log_event("configuração de rede recusada: " + std::string(why));
        return plain(basic_reply(session, "12002", "Dados fora do padrão a ser informado"));
    };
    pugi::xml_document doc;
    if (!doc.load_buffer(r.args[1].data(), r.args[1].size())) return invalid("XML mal formado");
    const pugi::xml_node config = doc.child("config");
    if (!config) return invalid("elemento config ausente");
    NetworkSettings n;
    n.interface_type = config.child("tipoInter") ? config.child("tipoInter").text().as_string() : "ETHE";
    n.lan_type = config.child("tipoLan").text().as_string();
    if (n.interface_type != "ETHE" && n.interface_type != "WIFI") return invalid("tipoInter inválido");
    if (n.lan_type != "DHCP" && n.lan_type != "IPFIX" && n.lan_type != "PPPoE") return invalid("tipoLan inválido");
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
    state_.network = n;
    log_event("interface de rede configurada: " + n.interface_type + " " + n.lan_type);
    return plain(basic_reply(session, "12000", "Rede configurada com sucesso"));
}

Device::Reply Device::session_query(int32_t session, const ParsedRequest &r) {
    if (auto refused = refuse(session, "11", r.args[0])) return *refused;
    int32_t wanted = 0;
    try {
        std::size_t used = 0;
        wanted = std::stoi(r.args[1], &used);
        if (used != r.args[1].size()) throw std::invalid_argument("trailing characters");
    } catch (const std::exception &) {
        return plain(basic_reply(session, "11003", "Sessão não existe"));
    }
    for (auto it = state_.sessions.rbegin(); it != state_.sessions.rend(); ++it)
        if (it->first == wanted) return plain(it->second);
    return plain(basic_reply(session, "11003", "Sessão não existe"));
}

Device::Reply Device::last_fiscal(int32_t session, const ParsedRequest &r) {
    if (auto refused = refuse(session, "19", r.args[0])) return *refused;
    if (state_.last_fiscal_reply.empty()) return plain(basic_reply(session, "19003", "Não existe sessão fiscal"));
    return plain(state_.last_fiscal_reply);
}

Device::Reply Device::associate(int32_t session, const ParsedRequest &r) {
    if (auto refused = refuse(session, "13", r.args[0])) return *refused;
    const std::string &cnpjs = r.args[1], &signature = r.args[2];
    // signAC is the software house's RSA-2048 signature: 256 bytes.
    const auto decoded = base64_decode(signature);
    if (!decoded || decoded->size() != 256)
        return plain(basic_reply(session, "13003", "Assinatura fora do padrão especificado"));
    if (cnpjs.size() != 28 || !all_digits(cnpjs)) {
        log_event("associação recusada: CNPJvalue deve ter os 28 dígitos dos CNPJ da software house e do contribuinte");
        return plain(basic_reply(session, "13004", MSG_VALIDATION));
    }
    if (cnpjs.substr(14) != state_.cnpj)
        return plain(
            basic_reply(session, "13007", "CNPJ do contribuinte difere daquele constante da parametrização de uso"));
    state_.ac_cnpj = cnpjs.substr(0, 14);
    state_.ac_signature = signature;
    log_event("assinatura do AC associada: software house " + state_.ac_cnpj);
    return plain(basic_reply(session, "13000", "Assinatura do AC registrada"));
}

Device::Reply Device::update_software(int32_t session, const ParsedRequest &r) {
    if (auto refused = refuse(session, "14", r.args[0])) return *refused;
    log_event("software básico verificado: versão " + state_.software_version + " é a atual");
    return plain(basic_reply(session, "14000", "Software atualizado com sucesso"));
}

Device::Reply Device::extract_logs(int32_t session, const ParsedRequest &r) {
    if (auto refused = refuse(session, "15", r.args[0])) return *refused;
    log_event("extração de logs");
    std::string text;
    for (const std::string &line : state_.log) (text += line) += "\n";
    return plain(basic_reply(session, "15000", "Transferência completa", {base64_encode(text)}));
}

Device::Reply Device::block(int32_t session, const ParsedRequest &r) {
    if (auto refused = refuse(session, "16", r.args[0])) return *refused;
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

Device::Reply Device::change_code(int32_t session, const ParsedRequest &r) {
    const Family &f = family_of("18");
    const std::string &code = r.args[0], &option = r.args[1], &fresh = r.args[2], &confirmation = r.args[3];
    if (!state_.activated) return plain(refusal(session, f, f.not_active, MSG_WRONG_CODE));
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
    state_.code_hash = hash_code(fresh);
    log_event(option == "1" ? "código de ativação alterado" : "código de ativação alterado com o código de emergência");
    return plain(basic_reply(session, "18000", "Código de ativação alterado com sucesso"));
}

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

std::string Device::hash_code(std::string_view code) {
    const std::string salt = random_digits(16);
    return salt + ":" + to_hex(sha256(salt + std::string(code)));
}

bool Device::code_matches(std::string_view code, const std::string &hash) const {
    const auto colon = hash.find(':');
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
    state_.log.push_back(timestamp(now_) + "|SAT|info|" + message);
    while (state_.log.size() > MAX_LOG_LINES) state_.log.pop_front();
}

void Device::remember_session(int32_t session, const std::string &text) {
    auto &sessions = state_.sessions;
    std::erase_if(sessions, [session](const auto &s) { return s.first == session; });
    sessions.emplace_back(session, text);
    std::size_t bytes = 0;
    for (const auto &s : sessions) bytes += s.second.size();
    while (sessions.size() > 1 && (sessions.size() > MAX_SESSIONS || bytes > MAX_SESSION_BYTES)) {
        bytes -= sessions.front().second.size();
        sessions.pop_front();
    }
}

void Device::save() const {
    if (options_.state_file.empty()) return;
    // A fresh file of our own beside the state file (O_EXCL: never one
    // planted there, nor a link followed), synced, then renamed over the
    // state file and the folder synced: a crash at any point leaves either
    // the old state or the new one.
    std::string temp = options_.state_file + std::string(TEMP_SUFFIX) + "XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC | O_NOFOLLOW);
    const std::filesystem::path state(options_.state_file);
    const std::string folder = state.has_parent_path() ? state.parent_path().string() : std::string(".");
    const std::string text = serialize_state(state_);
    bool ok = fd >= 0 && write_all(fd, text) && ::fsync(fd) == 0;
    int saved = errno;
    if (fd >= 0 && ::close(fd) != 0 && ok) ok = false, saved = errno;
    if (ok && std::rename(temp.c_str(), options_.state_file.c_str()) != 0) ok = false, saved = errno;
    if (ok) {
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0 || ::fsync(dir) != 0) ok = false, saved = errno;
        if (dir >= 0) ::close(dir);
    }
    if (!ok) {
        std::fprintf(stderr, "ziduve-emulator: cannot write state file %s: %s\n", options_.state_file.c_str(),
                     std::strerror(saved));
        if (fd >= 0) ::unlink(temp.c_str());
    }
}

}  // namespace ziduve::emu
