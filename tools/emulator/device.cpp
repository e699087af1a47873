#include "device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cfe.h"
#include "util.h"

namespace ziduve::emu {

namespace {

constexpr std::size_t MAX_SESSIONS = 64;
constexpr std::size_t MAX_SESSION_BYTES = 4u << 20;
constexpr std::size_t MAX_LOG_LINES = 1000;
constexpr std::size_t MAX_SALE_DOCUMENT = 1536000;  // 1.500 KB
constexpr int MAX_RECEIPT_NUMBER = 999999;
constexpr const char *VALIDATION_REJECTION = "1999";

constexpr const char *MSG_WRONG_CODE = "Código de ativação inválido";
constexpr const char *MSG_NOT_ACTIVE = "SAT ainda não ativado";
constexpr const char *MSG_BLOCKED = "SAT bloqueado pelo contribuinte";
constexpr const char *MSG_VALIDATION = "Erro de validação do conteúdo";
constexpr const char *MSG_UNKNOWN = "Erro desconhecido";
constexpr const char *MSG_NO_SESSION = "Sessão não existe";

// Per command family: the result codes of the common refusals. Where the
// standard gives CC002 another meaning, "not activated" is reported as
// CC099 with its own message.
struct Family {
    std::string_view family;
    std::string_view not_active;
    std::string_view blocked;  // empty: the command works on a blocked device
    bool with_cccc;            // reply layout with the CCCC field (sale, cancellation)
};

constexpr Family FAMILIES[] = {
    {"05", "05099", "", false}, {"06", "06002", "06006", true}, {"07", "07002", "07006", true},
    {"09", "09002", "09006", false}, {"10", "10002", "", false}, {"11", "11002", "", false},
    {"12", "12099", "", false}, {"13", "13099", "", false}, {"14", "14002", "", false},
    {"15", "15002", "", false}, {"16", "16099", "", false}, {"17", "17002", "", false},
    {"18", "18099", "", false},
};

const Family &family_of(std::string_view family) {
    for (const Family &f : FAMILIES)
        if (f.family == family) return f;
    return FAMILIES[0];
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
                        std::initializer_list<std::string_view> extra = {}, std::string_view sefaz = "") {
    std::string out = six(session) + "|" + std::string(code) + "|" + field(message) + "||" + field(sefaz);
    for (std::string_view e : extra) (out += "|") += e;
    return out;
}

// The six fields of a sale or cancellation, each behind its pipe.
std::string fiscal_head(int32_t session, std::string_view code, std::string_view cccc, std::string_view message,
                        std::string_view sefaz = "") {
    return six(session) + "|" + std::string(code) + "|" + std::string(cccc) + "|" + field(message) + "||" +
           field(sefaz) + "|";
}

std::string error_reply(int32_t session, const Family &f, std::string_view code, std::string_view message,
                        std::string_view detail = "") {
    if (f.with_cccc)
        return fiscal_head(session, code, code.substr(2) == "010" || code == "07007" ? VALIDATION_REJECTION : "0000",
                           message, detail);
    return basic_reply(session, code, message, {}, detail);
}

std::string local_format(std::time_t when, const char *format) {
    std::tm tm{};
    localtime_r(&when, &tm);
    char out[32];
    std::strftime(out, sizeof out, format, &tm);
    return out;
}

std::string date_in_years(std::time_t when, int years) {
    std::tm tm{};
    localtime_r(&when, &tm);
    tm.tm_year += years;
    char out[16];
    std::strftime(out, sizeof out, "%Y%m%d", &tm);
    return out;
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

}  // namespace

Device::Device(DeviceOptions options) : options_(std::move(options)), random_(std::random_device{}()) {
    if (options_.serial_number.size() != 9 || !all_digits(options_.serial_number))
        throw std::invalid_argument("the serial number must have 9 digits");
    now_ = std::time(nullptr);
    bool loaded = false;
    if (!options_.state_file.empty()) {
        std::ifstream in(options_.state_file, std::ios::binary);
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            state_ = parse_state(text.str());
            loaded = true;
        } else if (errno != ENOENT) {
            throw std::runtime_error("cannot read state file " + options_.state_file + ": " + std::strerror(errno));
        }
    }
    if (state_.emergency_hash.empty()) state_.emergency_hash = hash_code(options_.emergency_code);
    if (options_.activation_code && !state_.activated) {
        if (options_.cnpj.size() != 14 || !all_digits(options_.cnpj))
            throw std::invalid_argument("the taxpayer CNPJ must have 14 digits");
        state_.activated = true;
        state_.code_hash = hash_code(*options_.activation_code);
        state_.cnpj = options_.cnpj;
        state_.uf = options_.uf;
        state_.cert_issued = date_in_years(now_, 0);
        state_.cert_expires = date_in_years(now_, 5);
        log_event("SAT ativado na partida");
    }
    if (!loaded || options_.activation_code) save();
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
    const bool session_query =
        request.command == "ConsultarNumeroSessao" || request.command == "ConsultarUltimaSessaoFiscal";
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
        {"ConsultarUltimaSessaoFiscal", "11", &Device::last_fiscal},
        {"ConfigurarInterfaceDeRede", "12", &Device::configure_network},
        {"AssociarAssinatura", "13", &Device::associate},
        {"AtualizarSoftwareSAT", "14", &Device::update_software},
        {"ExtrairLogs", "15", &Device::extract_logs},
        {"BloquearSAT", "16", &Device::block},
        {"DesbloquearSAT", "17", &Device::unblock},
        {"TrocarCodigoDeAtivacaoSAT", "18", &Device::change_code},
    };
    for (const Handler &h : handlers) {
        if (h.command != r.command) continue;
        if (!h.run) return plain(basic_reply(session, "08000", "SAT em Operação"));
        if (r.args.size() < static_cast<std::size_t>(argument_count(r.command))) {
            const std::string code = std::string(h.family) + "099";
            return plain(h.family == "04" ? basic_reply(session, code, MSG_UNKNOWN)
                                          : error_reply(session, family_of(h.family), code, MSG_UNKNOWN,
                                                        "argumentos ausentes"));
        }
        return (this->*h.run)(session, r);
    }
    return plain(basic_reply(session, "08099", MSG_UNKNOWN));  // not reached: the command was known
}

std::optional<Device::Reply> Device::refuse(int32_t session, std::string_view family, std::string_view code) {
    const Family &f = family_of(family);
    if (!state_.activated) return plain(error_reply(session, f, f.not_active, MSG_NOT_ACTIVE));
    if (!code_matches(code, state_.code_hash))
        return plain(error_reply(session, f, std::string(family) + "001", MSG_WRONG_CODE));
    if (state_.blocked && !f.blocked.empty()) return plain(error_reply(session, f, f.blocked, MSG_BLOCKED));
    return std::nullopt;
}

Device::Reply Device::activate(int32_t session, const ParsedRequest &r) {
    const std::string &sub = r.args[0], &code = r.args[1], &cnpj = r.args[2], &uf_text = r.args[3];
    int uf = 0;
    if (all_digits(uf_text) && uf_text.size() <= 2) uf = std::stoi(uf_text);
    if (sub != "1" && sub != "2" && sub != "3") return plain(basic_reply(session, "04099", MSG_UNKNOWN));
    if (cnpj.size() != 14 || !all_digits(cnpj) || uf < 11 || uf > 53)
        return plain(basic_reply(session, "04002", "SEFAZ não reconhece este SAT (CNPJ inválido)"));
    if (code.empty()) return plain(basic_reply(session, "04001", MSG_WRONG_CODE));
    if (sub == "3") {  // renewal of the ICP-Brasil certificate of an active device
        if (!state_.activated) return plain(basic_reply(session, "04099", MSG_NOT_ACTIVE));
        if (!code_matches(code, state_.code_hash)) return plain(basic_reply(session, "04001", MSG_WRONG_CODE));
    } else if (state_.activated) {
        return plain(basic_reply(session, "04003", "SAT já ativado"));
    } else {
        state_.activated = true;
        state_.blocked = false;
        state_.code_hash = hash_code(code);
        state_.cnpj = cnpj;
        state_.uf = uf;
        state_.cert_issued = date_in_years(now_, 0);
        state_.cert_expires = date_in_years(now_, 5);
        log_event("SAT ativado para o CNPJ " + cnpj);
    }
    const std::string csr = pseudo_signature("csr:" + options_.serial_number + ":" + state_.cnpj + ":" + state_.cert_issued);
    if (sub == "1") return plain(basic_reply(session, "04000", "Ativado corretamente", {csr}));
    return plain(basic_reply(session, "04006", "CSR ICP-BRASIL criado com sucesso", {csr}));
}

Device::Reply Device::send_certificate(int32_t session, const ParsedRequest &r) {
    if (auto refused = refuse(session, "05", r.args[0])) return *refused;
    const auto der = base64_decode(r.args[1]);
    if (!der || der->empty()) return plain(basic_reply(session, "05003", "Certificado inválido"));
    state_.cert_issued = date_in_years(now_, 0);
    state_.cert_expires = date_in_years(now_, 5);
    log_event("certificado ICP-Brasil recebido");
    return plain(basic_reply(session, "05000", "Certificado transmitido com sucesso"));
}

Device::Reply Device::sale(int32_t session, const ParsedRequest &r) {
    const Family &f = family_of("06");
    if (auto refused = refuse(session, "06", r.args[0])) return *refused;
    if (!r.sale_document) return plain(error_reply(session, f, "06010", MSG_VALIDATION, r.sale_error));
    if (r.sale_document->size() > MAX_SALE_DOCUMENT)
        return plain(error_reply(session, f, "06005", "Tamanho do CF-e-SAT superior a 1.500KB"));
    SaleDocument doc(*r.sale_document);
    if (!doc.error().empty()) return plain(error_reply(session, f, "06010", MSG_VALIDATION, doc.error()));
    if (doc.emitter_cnpj() != state_.cnpj)
        return plain(error_reply(session, f, "06010", MSG_VALIDATION,
                                 "CNPJ do emitente difere do CNPJ do contribuinte vinculado ao SAT"));
    if (!state_.ac_signature.empty() &&
        (doc.software_house_cnpj() != state_.ac_cnpj || doc.ac_signature() != state_.ac_signature))
        return plain(error_reply(session, f, "06004", "Vinculação do AC não confere"));

    Emission e = next_emission();
    std::string qr;
    const std::string xml = doc.issue(e, qr);
    const std::string total = format_cents(doc.total_cents());

    state_.last_number = e.parts.number;
    state_.last_key = e.key;
    state_.last_emission = e.date + e.time;
    state_.sale = LastSale{e.key, e.date, e.time, total, doc.buyer_id(), doc.emitter_xml(), doc.buyer_xml(), false};
    log_event("CF-e de venda emitido: CFe" + e.key);

    const std::string head = fiscal_head(session, "06000", "0000", "Emitido com sucesso + conteúdo notas.");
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
    const CancellationRequest request = parse_cancellation(r.args[2]);
    auto invalid = [&](std::string_view why) { return plain(error_reply(session, f, "07007", MSG_VALIDATION, why)); };
    if (state_.sale.key.empty() || key != "CFe" + state_.sale.key)
        return invalid("a chave não é a do último CF-e de venda");
    if (state_.sale.canceled) return invalid("o último CF-e de venda já foi cancelado");
    if (!request.error.empty()) return invalid(request.error);
    if (request.canceled_key != key) return invalid("chCanc difere da chave informada");
    if (!state_.ac_signature.empty() && (request.ac_cnpj != state_.ac_cnpj || request.sign_ac != state_.ac_signature))
        return invalid("vinculação do AC não confere");

    Emission e = next_emission();
    const CanceledSale sale{state_.sale.key, state_.sale.date, state_.sale.time, state_.sale.emitter_xml,
                            state_.sale.buyer_xml, state_.sale.total};
    std::string qr;
    const std::string xml = cancellation_document(request, sale, e, qr);

    state_.last_number = e.parts.number;
    state_.last_key = e.key;
    state_.last_emission = e.date + e.time;
    state_.sale.canceled = true;
    log_event("CF-e de cancelamento emitido: CFe" + e.key + " cancela CFe" + state_.sale.key);

    const std::string text = fiscal_head(session, "07000", "0000",
                                         "Cupom cancelado com sucesso + conteúdo CF-e-SAT cancelado.") +
                             base64_encode(xml) + "|" + e.date + e.time + "|CFe" + e.key + "|" + state_.sale.total +
                             "|" + state_.sale.buyer_id + "|" + qr;
    return plain(text);
}

Device::Reply Device::end_to_end(int32_t session, const ParsedRequest &r) {
    const Family &f = family_of("09");
    if (auto refused = refuse(session, "09", r.args[0])) return *refused;
    SaleDocument doc(r.args[1]);
    if (!doc.error().empty()) return plain(error_reply(session, f, "09010", MSG_VALIDATION, doc.error()));
    if (doc.emitter_cnpj() != state_.cnpj)
        return plain(error_reply(session, f, "09010", MSG_VALIDATION,
                                 "CNPJ do emitente difere do CNPJ do contribuinte vinculado ao SAT"));
    // A test receipt: numbered like the next one, but the numbering stays.
    const Emission e = next_emission(true);
    std::string qr;
    const std::string xml = doc.issue(e, qr);
    log_event("teste fim a fim: CFe" + e.key);
    return plain(basic_reply(session, "09000", "Emitido com sucesso",
                             {base64_encode(xml), e.date + e.time, six(e.parts.number), "CFe" + e.key}));
}

Device::Reply Device::status(int32_t session, const ParsedRequest &r) {
    if (auto refused = refuse(session, "10", r.args[0])) return *refused;
    const Sha256Digest mac_seed = sha256("mac:" + options_.serial_number);
    char mac[32];
    std::snprintf(mac, sizeof mac, "00:1E:0B:%02X:%02X:%02X", mac_seed[0], mac_seed[1], mac_seed[2]);
    const std::string used = std::to_string(26 + state_.last_number / 200) + " MB";
    const NetworkSettings &n = state_.network;
    const std::string last = state_.last_emission.empty() ? state_.cert_issued + "000000" : state_.last_emission;
    return plain(basic_reply(session, "10000", "Resposta com Sucesso",
                             {options_.serial_number, n.lan_type, n.ip, mac, n.mask, n.gateway, n.dns1, n.dns2,
                              "CONECTADO", "ALTO", "4096 MB", used, timestamp(now_), state_.software_version, "00.08",
                              state_.last_key, state_.last_key, state_.last_key, last, last, state_.cert_issued,
                              state_.cert_expires, state_.blocked ? "1" : "0"}));
}

Device::Reply Device::configure_network(int32_t session, const ParsedRequest &r) {
    // Before activation the device has no code to check: the network must
    // be set up to reach the tax authority for the activation itself.
    if (state_.activated)
        if (auto refused = refuse(session, "12", r.args[0])) return *refused;
    auto invalid = [&](std::string_view why) {
        return plain(basic_reply(session, "12002", "Dados fora do padrão a ser informado", {}, why));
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
    return plain(basic_reply(session, "12000", "Rede Configurada com Sucesso"));
}

Device::Reply Device::session_query(int32_t session, const ParsedRequest &r) {
    if (auto refused = refuse(session, "11", r.args[0])) return *refused;
    int32_t wanted = 0;
    try {
        std::size_t used = 0;
        wanted = std::stoi(r.args[1], &used);
        if (used != r.args[1].size()) throw std::invalid_argument("trailing characters");
    } catch (const std::exception &) {
        return plain(basic_reply(session, "11003", MSG_NO_SESSION));
    }
    for (auto it = state_.sessions.rbegin(); it != state_.sessions.rend(); ++it)
        if (it->first == wanted) return plain(it->second);
    return plain(basic_reply(session, "11003", MSG_NO_SESSION));
}

Device::Reply Device::last_fiscal(int32_t session, const ParsedRequest &r) {
    if (auto refused = refuse(session, "11", r.args[0])) return *refused;
    if (state_.last_fiscal_reply.empty()) return plain(basic_reply(session, "11003", MSG_NO_SESSION));
    return plain(state_.last_fiscal_reply);
}

Device::Reply Device::associate(int32_t session, const ParsedRequest &r) {
    if (auto refused = refuse(session, "13", r.args[0])) return *refused;
    const std::string &cnpjs = r.args[1], &signature = r.args[2];
    const auto decoded = base64_decode(signature);
    if (cnpjs.size() != 28 || !all_digits(cnpjs) || !decoded || decoded->empty())
        return plain(basic_reply(session, "13002", "Assinatura fora do padrão informado"));
    if (cnpjs.substr(14) != state_.cnpj)
        return plain(basic_reply(session, "13003",
                                 "CNPJ da Software House + CNPJ do emitente assinado no campo signAC difere do informado"));
    state_.ac_cnpj = cnpjs.substr(0, 14);
    state_.ac_signature = signature;
    log_event("assinatura do AC associada: software house " + state_.ac_cnpj);
    return plain(basic_reply(session, "13000", "Assinatura do AC Registrada"));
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
    if (!state_.blocked) return plain(basic_reply(session, "17003", "Equipamento SAT não está bloqueado"));
    state_.blocked = false;
    log_event("SAT desbloqueado pelo contribuinte");
    return plain(basic_reply(session, "17000", "Equipamento SAT desbloqueado com sucesso"));
}

Device::Reply Device::change_code(int32_t session, const ParsedRequest &r) {
    const Family &f = family_of("18");
    const std::string &code = r.args[0], &option = r.args[1], &fresh = r.args[2], &confirmation = r.args[3];
    if (!state_.activated) return plain(error_reply(session, f, f.not_active, MSG_NOT_ACTIVE));
    if (option == "1") {
        if (!code_matches(code, state_.code_hash)) return plain(basic_reply(session, "18001", MSG_WRONG_CODE));
    } else if (option == "2") {
        if (!code_matches(code, state_.emergency_hash))
            return plain(basic_reply(session, "18002", "Código de ativação de emergência Incorreto"));
    } else {
        return plain(basic_reply(session, "18099", MSG_UNKNOWN, {}, "opcao deve ser 1 ou 2"));
    }
    if (fresh.empty() || fresh != confirmation)
        return plain(basic_reply(session, "18003", "Novo código de ativação e confirmação não conferem"));
    state_.code_hash = hash_code(fresh);
    log_event(option == "1" ? "código de ativação alterado" : "código de ativação alterado com o código de emergência");
    return plain(basic_reply(session, "18000", "Código de ativação alterado com sucesso."));
}

Emission Device::next_emission(bool test) {
    Emission e;
    e.parts = KeyParts{state_.uf, local_format(now_, "%y%m"), state_.cnpj, options_.serial_number,
                       state_.last_number >= MAX_RECEIPT_NUMBER ? 1 : state_.last_number + 1, random_digits(6)};
    e.key = access_key(e.parts);
    e.date = local_format(now_, "%Y%m%d");
    e.time = local_format(now_, "%H%M%S");
    e.test = test;
    return e;
}

std::string Device::hash_code(std::string_view code) {
    const std::string salt = random_digits(16);
    const Sha256Digest d = sha256(salt + std::string(code));
    return salt + ":" + to_hex(d.data(), d.size());
}

bool Device::code_matches(std::string_view code, const std::string &hash) const {
    const auto colon = hash.find(':');
    if (colon == std::string::npos) return false;
    const Sha256Digest d = sha256(hash.substr(0, colon) + std::string(code));
    return equal_constant_time(to_hex(d.data(), d.size()), std::string_view(hash).substr(colon + 1));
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
    const std::string text = serialize_state(state_);
    const std::string temp = options_.state_file + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (ok && std::rename(temp.c_str(), options_.state_file.c_str()) != 0) ok = false;
    if (!ok) {
        std::fprintf(stderr, "ziduve-emulator: cannot write state file %s: %s\n", options_.state_file.c_str(),
                     std::strerror(errno));
        ::unlink(temp.c_str());
    }
}

}  // namespace ziduve::emu
