#include "config.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

namespace ziduve::hub {

using nlohmann::json;

std::string Address::text() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

namespace {

int parse_int(const std::string &text, int low, int high, const std::string &what) {
    int value = 0;
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high)
        throw ConfigError(what + ": número de " + std::to_string(low) + " a " + std::to_string(high) + " esperado");
    return value;
}

// Only numeric addresses: a name would be resolved behind the settings' back.
std::string numeric_host(const std::string &host, const std::string &what) {
    unsigned char buffer[16];
    if (inet_pton(AF_INET, host.c_str(), buffer) == 1) return host;
    if (inet_pton(AF_INET6, host.c_str(), buffer) == 1) return host;
    throw ConfigError(what + ": endereço IP numérico esperado");
}

std::string text_of(const json &value, const std::string &what);

Role parse_role(const std::string &text, const std::string &what) {
    for (Role role : {Role::Venda, Role::Administracao, Role::Monitor})
        if (text == role_name(role)) return role;
    throw ConfigError(what + ": papel \"venda\", \"administracao\" ou \"monitor\" esperado");
}

TokenHash parse_hash(const std::string &hex, const std::string &what) {
    TokenHash hash{};
    if (hex.size() != 64) throw ConfigError(what + ": SHA-256 em 64 dígitos hexadecimais esperado");
    for (std::size_t i = 0; i < hash.size(); ++i) {
        unsigned value = 0;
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
    for (const auto &item : value.items())
        if (item.key() != "sha256" && item.key() != "papel")
            throw ConfigError(what + ": chave desconhecida \"" + item.key() + "\"");
    token.hash = parse_hash(text_of(value["sha256"], what + ".sha256"), what + ".sha256");
    if (value.contains("papel")) token.role = parse_role(text_of(value["papel"], what + ".papel"), what + ".papel");
    return token;
}

int parse_checkout(const std::string &text, const std::string &what) { return parse_int(text, 0, MAX_CHECKOUT, what); }

// Rejects keys the hub does not know: a misspelt key would otherwise fall
// back silently to a default, such as a wider listen address.
void only_keys(const json &object, const std::set<std::string> &known, const std::string &where) {
    if (!object.is_object()) throw ConfigError(where + ": objeto JSON esperado");
    for (const auto &item : object.items())
        if (!known.count(item.key())) throw ConfigError(where + ": chave desconhecida \"" + item.key() + "\"");
}

std::string text_of(const json &value, const std::string &what) {
    if (!value.is_string()) throw ConfigError(what + ": texto esperado");
    return value.get<std::string>();
}

long long integer_of(const json &value, long long low, long long high, const std::string &what) {
    if (!value.is_number_integer() || value.get<long long>() < low || value.get<long long>() > high)
        throw ConfigError(what + ": número de " + std::to_string(low) + " a " + std::to_string(high) + " esperado");
    return value.get<long long>();
}

}  // namespace

Address parse_address(const std::string &text, const std::string &what) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) throw ConfigError(what + ": endereço:porta esperado");
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    Address address;
    address.host = numeric_host(host, what);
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
    only_keys(root,
              {"escuta", "tls", "tokens", "compat", "codigo_ativacao_arquivo", "diario", "fila", "conexoes", "saude",
               "arquivo"},
              "configuração");
    Settings s;

    if (root.contains("tls") || root.contains("tokens")) {
        TlsSettings tls;
        if (root.contains("escuta")) tls.listen = parse_address(text_of(root["escuta"], "escuta"), "escuta");
        if (root.contains("tls")) {
            const json &t = root["tls"];
            only_keys(t, {"certificado", "chave"}, "tls");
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
        only_keys(c, {"escuta", "clientes", "administracao", "monitores"}, "compat");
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
    if (root.contains("saude")) {
        const json &h = root["saude"];
        only_keys(h, {"intervalo_minutos"}, "saude");
        if (h.contains("intervalo_minutos")) {
            const json &v = h["intervalo_minutos"];
            // Fractions of a minute are allowed; 0 switches the polling off.
            if (!v.is_number() || v.get<double>() < 0 || v.get<double>() > 1440 ||
                (v.get<double>() > 0 && v.get<double>() < 0.01))
                throw ConfigError("saude.intervalo_minutos: 0 (desligado) ou de 0.01 a 1440 minutos esperado");
            s.health_poll_minutes = v.get<double>();
        }
    }

    if (root.contains("codigo_ativacao_arquivo"))
        s.activation_code_file = text_of(root["codigo_ativacao_arquivo"], "codigo_ativacao_arquivo");
    if (root.contains("diario")) {
        const json &d = root["diario"];
        only_keys(d, {"arquivo", "dias", "megabytes"}, "diario");
        if (d.contains("arquivo")) s.journal_file = text_of(d["arquivo"], "diario.arquivo");
        if (d.contains("dias")) s.journal_days = static_cast<int>(integer_of(d["dias"], 1, 36500, "diario.dias"));
        if (d.contains("megabytes")) s.journal_megabytes = integer_of(d["megabytes"], 16, 1 << 20, "diario.megabytes");
    }
    if (root.contains("arquivo")) s.archive_dir = text_of(root["arquivo"], "arquivo");
    if (root.contains("fila")) {
        const json &f = root["fila"];
        only_keys(f, {"maximo", "espera_segundos"}, "fila");
        if (f.contains("maximo"))
            s.queue_max = static_cast<std::size_t>(integer_of(f["maximo"], 1, 10000, "fila.maximo"));
        if (f.contains("espera_segundos"))
            s.queue_wait_seconds = static_cast<int>(integer_of(f["espera_segundos"], 1, 86400, "fila.espera_segundos"));
    }
    if (root.contains("conexoes")) {
        const json &c = root["conexoes"];
        only_keys(c, {"maximo", "timeout_segundos", "por_endereco", "cabecalhos_segundos", "sem_requisicao"},
                  "conexoes");
        if (c.contains("sem_requisicao"))
            s.connections_unauthenticated = static_cast<std::size_t>(
                integer_of(c["sem_requisicao"], 1, 100000, "conexoes.sem_requisicao"));
        if (c.contains("por_endereco"))
            s.connections_per_address = static_cast<std::size_t>(
                integer_of(c["por_endereco"], 1, 10000, "conexoes.por_endereco"));
        if (c.contains("cabecalhos_segundos"))
            s.header_deadline_seconds = static_cast<int>(
                integer_of(c["cabecalhos_segundos"], 1, 3600, "conexoes.cabecalhos_segundos"));
        if (c.contains("maximo"))
            s.connections_max = static_cast<std::size_t>(integer_of(c["maximo"], 1, 10000, "conexoes.maximo"));
        if (c.contains("timeout_segundos"))
            s.connection_timeout_seconds = static_cast<int>(
                integer_of(c["timeout_segundos"], 1, 3600, "conexoes.timeout_segundos"));
    }
    return s;
}

void apply(Settings &s, const CommandLine &cl) {
    if (!cl.compat.empty() && !s.compat) s.compat = CompatSettings{};
    for (const std::string &entry : cl.compat) {
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos) throw ConfigError("--compat: ENDEREÇO=CAIXA esperado");
        const std::string what = "--compat " + entry.substr(0, eq);
        s.compat->clients[numeric_host(entry.substr(0, eq), what)] = parse_checkout(entry.substr(eq + 1), what);
    }
    for (const std::string &address : cl.compat_admin) {
        if (!s.compat) throw ConfigError("--compat-admin: sem --compat não há modo sem TLS");
        s.compat->administrative.insert(numeric_host(address, "--compat-admin " + address));
    }
    if (cl.certificate_file || cl.key_file) {
        if (!s.tls) s.tls = TlsSettings{};
        if (cl.certificate_file) s.tls->certificate_file = *cl.certificate_file;
        if (cl.key_file) s.tls->key_file = *cl.key_file;
    }
    if (cl.listen) {
        // --listen names the compatibility listener when --compat is on the
        // command line (the quick start), else the TLS one.
        Address address = parse_address(*cl.listen, "--listen");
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
    if (s.compat)
        for (const std::string &address : s.compat->administrative)
            if (!s.compat->clients.count(address))
                throw ConfigError("compat.administracao: o endereço " + address +
                                  " não está em compat.clientes (dê-lhe um caixa)");
    if (s.compat)
        for (const std::string &address : s.compat->monitors)
            if (s.compat->clients.count(address))
                throw ConfigError("compat.monitores: o endereço " + address +
                                  " é de um caixa em compat.clientes; para que ele também leia o estado do hub, "
                                  "ponha-o em compat.administracao");
    if (s.tls && s.compat && s.tls->listen.host == s.compat->listen.host &&
        s.tls->listen.port == s.compat->listen.port && s.tls->listen.port != 0)
        throw ConfigError("escuta e compat.escuta: o mesmo endereço");
}

TokenHash hash_token(const std::string &token) {
    TokenHash hash{};
    unsigned int size = 0;
    EVP_Digest(token.data(), token.size(), hash.data(), &size, EVP_sha256(), nullptr);
    return hash;
}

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
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("gerador aleatório indisponível");
    return to_hex(bytes, sizeof bytes);
}

}  // namespace ziduve::hub
