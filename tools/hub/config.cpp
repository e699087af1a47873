#include "config.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <fstream>
#include <set>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace ziduve::hub {

using nlohmann::json;

// An IPv6 host contains colons itself, so brackets mark where it ends: host h with port 8443 gives
// "[h]:8443". parse_address takes the brackets off again.
std::string Address::text() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

namespace {

int parse_int(const std::string &text, int low, int high, const std::string &what) {
    int value = 0;
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars takes no leading space or plus sign and reports overflow through ec. Comparing
    // ptr with end refuses trailing text, so "80x" is an error and not 80.
    if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high)
        throw ConfigError(what + ": número de " + std::to_string(low) + " a " + std::to_string(high) + " esperado");
    return value;
}

// Only numeric addresses: a name would be resolved behind the settings' back.
std::string numeric_host(const std::string &host, const std::string &what) {
    // Sixteen bytes hold an IPv6 address, the larger of the two forms. The parsed bytes are not
    // used; inet_pton serves only as the test, and the text is returned as written.
    unsigned char buffer[16];
    if (inet_pton(AF_INET, host.c_str(), buffer) == 1) return host;
    if (inet_pton(AF_INET6, host.c_str(), buffer) == 1) return host;
    throw ConfigError(what + ": endereço IP numérico esperado");
}

// Declared ahead because parse_token needs it before its definition.
std::string text_of(const json &value, const std::string &what);

// Compares with role_name instead of a second list of words, so the accepted names cannot drift
// from the printed ones.
Role parse_role(const std::string &text, const std::string &what) {
    for (Role role : {Role::Venda, Role::Administracao, Role::Monitor})
        if (text == role_name(role)) return role;
    throw ConfigError(what + ": papel \"venda\", \"administracao\" ou \"monitor\" esperado");
}

TokenHash parse_hash(const std::string &hex, const std::string &what) {
    TokenHash hash{};
    // The fixed length also keeps the two-character reads below within the text.
    if (hex.size() != 64) throw ConfigError(what + ": SHA-256 em 64 dígitos hexadecimais esperado");
    for (std::size_t i = 0; i < hash.size(); ++i) {
        unsigned value = 0;
        // Each pair of digits makes one byte: "a3" gives 163. Upper and lower case are both
        // accepted. The ptr test refuses a pair such as "1g", where only the first character is a
        // digit.
        auto [ptr, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, value, 16);
        if (ec != std::errc() || ptr != hex.data() + 2 * i + 2)
            throw ConfigError(what + ": SHA-256 em 64 dígitos hexadecimais esperado");
        hash[i] = static_cast<unsigned char>(value);
    }
    return hash;
}

// "sha256" (the venda role) or {"sha256": "...", "papel": "administracao"}.
Token parse_token(const json &value, const std::string &what) {
    Token token;
    if (value.is_string()) {
        token.hash = parse_hash(value.get<std::string>(), what);
        return token;
    }
    if (!value.is_object() || !value.contains("sha256"))
        throw ConfigError(what + ": \"sha256\" ou {\"sha256\": ..., \"papel\": ...} esperado");
    // A misspelt "papel" would otherwise leave the token with its default role and nobody would be
    // told.
    for (const auto &item : value.items())
        if (item.key() != "sha256" && item.key() != "papel")
            throw ConfigError(what + ": chave desconhecida \"" + item.key() + "\"");
    token.hash = parse_hash(text_of(value["sha256"], what + ".sha256"), what + ".sha256");
    if (value.contains("papel")) token.role = parse_role(text_of(value["papel"], what + ".papel"), what + ".papel");
    return token;
}

// For checkout numbers that arrive as text, that is as JSON keys or on the command line; those
// that are JSON numbers go through integer_of with the same limits.
int parse_checkout(const std::string &text, const std::string &what) { return parse_int(text, 0, MAX_CHECKOUT, what); }

// Rejects keys the hub does not know (SETTINGS): a misspelt key would
// otherwise fall back silently to a default, such as a wider listen address.
// where: a section's path, empty at the top.
void only_keys(const json &object, std::string_view where) {
    const std::string named = where.empty() ? std::string("configuração") : std::string(where);
    if (!object.is_object()) throw ConfigError(named + ": objeto JSON esperado");
    for (const auto &item : object.items()) {
        const std::string path = where.empty() ? item.key() : named + "." + item.key();
        // A key with a dot names no row of this section ("diario.dias" at the top).
        if (find_setting(path) == nullptr || section_of(path) != where)
            throw ConfigError(named + ": chave desconhecida \"" + item.key() + "\"");
    }
}

// A bound as a user writes it: "0.01", "1440".
std::string bound_text(double value) {
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return std::string(text, ec == std::errc() ? end : text);
}

std::string text_of(const json &value, const std::string &what) {
    if (!value.is_string()) throw ConfigError(what + ": texto esperado");
    return value.get<std::string>();
}

long long integer_of(const json &value, long long low, long long high, const std::string &what) {
    // The type is tested first, since get would convert a fraction silently: 5.0 is refused even
    // though it equals 5.
    if (!value.is_number_integer() || value.get<long long>() < low || value.get<long long>() > high)
        throw ConfigError(what + ": número de " + std::to_string(low) + " a " + std::to_string(high) + " esperado");
    return value.get<long long>();
}

// The value at the row's path, already checked for its kind, into its member.
void take_setting(const SettingRow &row, const json &value, Settings &s) {
    const std::string what(row.path);
    switch (row.kind) {
    case SettingKind::Text: s.*std::get<std::string Settings::*>(row.member) = text_of(value, what); return;
    case SettingKind::Integer: {
        const long long number = integer_of(value, static_cast<long long>(row.low), static_cast<long long>(row.high),
                                            what);
        std::visit(
            [&](auto member) {
                using Member = decltype(member);
                if constexpr (std::is_same_v<Member, int Settings::*> ||
                              std::is_same_v<Member, long long Settings::*> ||
                              std::is_same_v<Member, std::size_t Settings::*>)
                    s.*member = static_cast<std::remove_reference_t<decltype(s.*member)>>(number);
            },
            row.member);
        return;
    }
    case SettingKind::OffOrMinutes: {
        if (!value.is_number() || value.get<double>() < 0 || value.get<double>() > row.high ||
            (value.get<double>() > 0 && value.get<double>() < row.low))
            throw ConfigError(what + ": 0 (desligado) ou de " + bound_text(row.low) + " a " + bound_text(row.high) +
                              " minutos esperado");
        s.*std::get<double Settings::*>(row.member) = value.get<double>();
        return;
    }
    case SettingKind::Section:
    case SettingKind::Structured: return;
    }
}

// The value at a path, nullptr where the file has none; the sections on
// the way are objects (only_keys checked them, ahead of their keys).
const json *value_at(const json &root, std::string_view path) {
    const std::string_view section = section_of(path);
    const json *parent = section.empty() ? &root : value_at(root, section);
    if (parent == nullptr) return nullptr;
    const std::string key(section.empty() ? path : path.substr(section.size() + 1));
    auto it = parent->find(key);
    return it == parent->end() ? nullptr : &*it;
}

}  // namespace

Settings::Settings() {
    for (const SettingRow &row : SETTINGS)
        std::visit(
            [&](auto member) {
                using Member = decltype(member);
                if constexpr (std::is_same_v<Member, std::string Settings::*>)
                    this->*member = std::string(row.default_text);
                else if constexpr (!std::is_same_v<Member, std::monostate>)
                    this->*member = static_cast<std::remove_reference_t<decltype(this->*member)>>(row.default_number);
            },
            row.member);
}

Address parse_address(const std::string &text, const std::string &what) {
    // The last colon separates the port, because an IPv6 host has colons of its own. A text that
    // starts with its only colon has no host and is refused.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) throw ConfigError(what + ": endereço:porta esperado");
    std::string host = text.substr(0, colon);
    // The size test leaves "[]" as it is, and numeric_host then refuses it.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    Address address;
    address.host = numeric_host(host, what);
    // Port 0 is allowed and leaves the choice of a free port to the system.
    address.port = parse_int(text.substr(colon + 1), 0, 65535, what + " (porta)");
    return address;
}

Settings load_settings(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw ConfigError("configuração " + path + ": não foi possível ler o arquivo");
    json root;
    try {
        root = json::parse(in, nullptr, true, /*ignore_comments=*/true);
    } catch (const json::parse_error &e) {
        // The parser's message names the position only, never the text.
        throw ConfigError("configuração " + path + ": JSON inválido (byte " + std::to_string(e.byte) + ")");
    }
    only_keys(root, "");
    Settings s;

    if (root.contains("tls") || root.contains("tokens")) {
        TlsSettings tls;
        if (root.contains("escuta")) tls.listen = parse_address(text_of(root["escuta"], "escuta"), "escuta");
        if (root.contains("tls")) {
            const json &t = root["tls"];
            only_keys(t, "tls");
            if (t.contains("certificado")) tls.certificate_file = text_of(t["certificado"], "tls.certificado");
            if (t.contains("chave")) tls.key_file = text_of(t["chave"], "tls.chave");
        }
        if (root.contains("tokens")) {
            const json &t = root["tokens"];
            if (!t.is_object()) throw ConfigError("tokens: objeto {\"caixa\": \"sha256\"} esperado");
            for (const auto &item : t.items()) {
                const std::string what = "tokens." + item.key();
                tls.tokens[parse_checkout(item.key(), what)] = parse_token(item.value(), what);
            }
        }
        s.tls = std::move(tls);
    } else if (root.contains("escuta")) {
        throw ConfigError("escuta: sem \"tls\" não há onde escutar (o modo sem TLS é \"compat\")");
    }

    if (root.contains("compat")) {
        const json &c = root["compat"];
        only_keys(c, "compat");
        CompatSettings compat;
        if (c.contains("escuta")) compat.listen = parse_address(text_of(c["escuta"], "compat.escuta"), "compat.escuta");
        if (c.contains("clientes")) {
            const json &clients = c["clientes"];
            if (!clients.is_object()) throw ConfigError("compat.clientes: objeto {\"endereço\": caixa} esperado");
            for (const auto &item : clients.items()) {
                const std::string what = "compat.clientes." + item.key();
                compat.clients[numeric_host(item.key(), what)] = static_cast<int>(
                    integer_of(item.value(), 0, MAX_CHECKOUT, what));
            }
        }
        if (c.contains("administracao")) {
            const json &admin = c["administracao"];
            if (!admin.is_array()) throw ConfigError("compat.administracao: lista de endereços esperada");
            for (const json &address : admin)
                compat.administrative.insert(
                    numeric_host(text_of(address, "compat.administracao"), "compat.administracao"));
        }
        if (c.contains("monitores")) {
            if (!c["monitores"].is_array()) throw ConfigError("compat.monitores: lista de endereços esperada");
            for (const json &address : c["monitores"])
                compat.monitors.insert(numeric_host(text_of(address, "compat.monitores"), "compat.monitores"));
        }
        s.compat = std::move(compat);
    }
    // The keys of the table's own kinds, in its order.
    for (const SettingRow &row : SETTINGS) {
        if (row.kind == SettingKind::Structured) continue;
        const json *value = value_at(root, row.path);
        if (value == nullptr) continue;
        if (row.kind == SettingKind::Section) only_keys(*value, row.path);
        else take_setting(row, *value, s);
    }
    return s;
}

// The order of the blocks matters: --compat creates the section that --compat-admin needs, and the
// certificate options create the TLS section that decides where --listen goes.
void apply(Settings &s, const CommandLine &cl) {
    if (!cl.compat.empty() && !s.compat) s.compat = CompatSettings{};
    for (const std::string &entry : cl.compat) {
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos) throw ConfigError("--compat: ENDEREÇO=CAIXA esperado");
        const std::string what = "--compat " + entry.substr(0, eq);
        // Entries add to the clients from the file, and an address present in both takes the
        // checkout given on the command line.
        s.compat->clients[numeric_host(entry.substr(0, eq), what)] = parse_checkout(entry.substr(eq + 1), what);
    }
    for (const std::string &address : cl.compat_admin) {
        if (!s.compat) throw ConfigError("--compat-admin: sem --compat não há modo sem TLS");
        s.compat->administrative.insert(numeric_host(address, "--compat-admin " + address));
    }
    // Either option creates the TLS section, but tokens can come only from the file, so validate
    // still refuses a section without them.
    if (cl.certificate_file || cl.key_file) {
        if (!s.tls) s.tls = TlsSettings{};
        if (cl.certificate_file) s.tls->certificate_file = *cl.certificate_file;
        if (cl.key_file) s.tls->key_file = *cl.key_file;
    }
    if (cl.listen) {
        // --listen names the compatibility listener when --compat is on the
        // command line (the quick start), else the TLS one.
        Address address = parse_address(*cl.listen, "--listen");
        // Compat given only in the file gets the address when there is no TLS section; with both
        // sections in place and no --compat, TLS gets it. When --compat was given, the first block
        // has already created s.compat, so it can be dereferenced.
        if (!cl.compat.empty() || (s.compat && !s.tls)) s.compat->listen = address;
        else {
            if (!s.tls) s.tls = TlsSettings{};
            s.tls->listen = address;
        }
    }
    if (cl.activation_code) {
        const std::string &v = *cl.activation_code;
        // A code on the command line would show in the process list.
        if (v.size() < 2 || v[0] != '@')
            throw ConfigError("--codigo-ativacao: use @ARQUIVO (ou a variável " + std::string(ENV_ACTIVATION_CODE) +
                              "); o valor na linha de comando aparece na lista de processos");
        s.activation_code_file = v.substr(1);
    }
    if (cl.journal_file) s.journal_file = *cl.journal_file;
}

// Expects the merged settings, after apply. It changes nothing and throws at the first rule
// broken.
void validate(const Settings &s) {
    if (!s.tls && !s.compat)
        throw ConfigError("nada a escutar: configure \"tls\" (com tokens) ou, para clientes sem TLS, \"compat\"");
    if (s.tls) {
        if (s.tls->certificate_file.empty() || s.tls->key_file.empty())
            throw ConfigError("tls: \"certificado\" e \"chave\" são obrigatórios");
        if (s.tls->tokens.empty()) throw ConfigError("tokens: nenhum caixa tem token; ninguém poderia usar o hub");
    }
    if (s.compat && s.compat->clients.empty())
        throw ConfigError("compat: nenhum cliente configurado; o modo sem TLS só aceita endereços configurados");
    // An administrative address also needs an entry among the clients, since that is where its
    // checkout number comes from.
    if (s.compat)
        for (const std::string &address : s.compat->administrative)
            if (!s.compat->clients.count(address))
                throw ConfigError("compat.administracao: o endereço " + address +
                                  " não está em compat.clientes (dê-lhe um caixa)");
    // Monitors are the opposite case: such an address must not belong to a checkout, so that each
    // address has one meaning.
    if (s.compat)
        for (const std::string &address : s.compat->monitors)
            if (s.compat->clients.count(address))
                throw ConfigError("compat.monitores: o endereço " + address +
                                  " é de um caixa em compat.clientes; para que ele também leia o estado do hub, "
                                  "ponha-o em compat.administracao");
    // Equal ports of 0 are no conflict, because the system hands out a different free port for
    // each listener. Hosts are compared as text.
    if (s.tls && s.compat && s.tls->listen.host == s.compat->listen.host &&
        s.tls->listen.port == s.compat->listen.port && s.tls->listen.port != 0)
        throw ConfigError("escuta e compat.escuta: o mesmo endereço");
}

// Gives the same 32 bytes that parse_hash reads from 64 hex digits, so a presented token can be
// compared with the settings without the token being kept there.
TokenHash hash_token(const std::string &token) {
    TokenHash hash{};
    unsigned int size = 0;
    EVP_Digest(token.data(), token.size(), hash.data(), &size, EVP_sha256(), nullptr);
    return hash;
}

// The high half of each byte comes first: 0xA3 gives "a3". Digits are lower case, and a size of 0
// gives an empty string.
std::string to_hex(const unsigned char *bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

std::string new_token() {
    unsigned char bytes[32];
    // RAND_bytes returns 1 only on success. Any other result must stop here, or the token would be
    // built from bytes that were never filled.
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("gerador aleatório indisponível");
    // 32 random bytes become 64 characters. The token itself is returned to the caller and not
    // stored here; the settings need only its digest.
    return to_hex(bytes, sizeof bytes);
}

}  // namespace ziduve::hub
