// The hub's settings: a JSON file (--config) with the command line on top.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "call.h"

namespace ziduve::hub {

// A settings mistake; the message names the key, never a secret.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Address {
    std::string host;
    int port = 0;  // 0: any free port (the bound one is printed)
    std::string text() const;
};

// "host:port", "[v6]:port"; ConfigError otherwise.
Address parse_address(const std::string &text, const std::string &what);

using TokenHash = std::array<unsigned char, 32>;  // SHA-256

struct Token {
    TokenHash hash{};
    Role role = Role::Venda;
};

struct TlsSettings {
    Address listen{"127.0.0.1", 8443};
    std::string certificate_file;
    std::string key_file;
    std::map<int, Token> tokens;  // checkout -> its token's hash and role
};

struct CompatSettings {
    Address listen{"127.0.0.1", 8080};
    std::map<std::string, int> clients;    // client address -> its checkout
    std::set<std::string> administrative;  // of those, the ones with the administracao role
    std::set<std::string> monitors;        // addresses with the monitor role: the state pages only
};

// The settings; a default-constructed one holds every key's default
// (SETTINGS, below: their one home).
struct Settings {
    Settings();

    std::optional<TlsSettings> tls;
    std::optional<CompatSettings> compat;

    std::string activation_code_file;  // empty: from the environment, not persistent
    std::string journal_file;
    int journal_days = 0;
    long long journal_megabytes = 0;
    std::string archive_dir;  // the CF-e archive; empty: "arquivo-cfe" beside the journal file

    std::size_t queue_max = 0;
    int queue_wait_seconds = 0;
    int connection_timeout_seconds = 0;
    std::size_t connections_max = 0;
    std::size_t connections_per_address = 0;
    std::size_t connections_unauthenticated = 0;  // connections whose first request is not in yet
    int header_deadline_seconds = 0;

    double health_poll_minutes = 0;  // the hub's own status query; 0: none
};

enum class SettingKind {
    Section,       // an object of further keys
    Structured,    // read by its own code (addresses, tokens, clients)
    Text,          // a JSON string
    Integer,       // a JSON integer from low to high
    OffOrMinutes,  // 0, or a number of minutes from low to high
};

using SettingMember = std::variant<std::monostate, std::string Settings::*, int Settings::*, long long Settings::*,
                                   std::size_t Settings::*, double Settings::*>;

// One key of the settings file. A section's row comes before its keys'.
struct SettingRow {
    std::string_view path;  // "diario.dias": the section, then the key
    SettingKind kind;
    SettingMember member{};  // Text, Integer and OffOrMinutes
    double low = 0, high = 0;
    double default_number = 0;
    std::string_view default_text{};
};

// The rows by kind, each taking only what its kind reads: a range (low to
// high) and a default for a number, a default for a text (empty: none).
namespace setting_rows {
constexpr SettingRow section(std::string_view path) { return {.path = path, .kind = SettingKind::Section}; }
constexpr SettingRow structured(std::string_view path) { return {.path = path, .kind = SettingKind::Structured}; }
constexpr SettingRow text(std::string_view path, std::string Settings::*member, std::string_view default_text = {}) {
    return {.path = path, .kind = SettingKind::Text, .member = member, .default_text = default_text};
}
template <typename Number>
constexpr SettingRow ranged(SettingKind kind, std::string_view path, Number Settings::*member, double low, double high,
                            double default_number) {
    return {.path = path, .kind = kind, .member = member, .low = low, .high = high, .default_number = default_number};
}
template <typename Number>
constexpr SettingRow integer(std::string_view path, Number Settings::*member, double low, double high,
                             double default_number) {
    return ranged(SettingKind::Integer, path, member, low, high, default_number);
}
constexpr SettingRow off_or_minutes(std::string_view path, double Settings::*member, double low, double high,
                                    double default_number) {
    return ranged(SettingKind::OffOrMinutes, path, member, low, high, default_number);
}
}  // namespace setting_rows

// Every key the file may have, in the order they are read (so that of two
// mistakes the same one is named first). A key not here is refused.
inline constexpr std::array SETTINGS{
    setting_rows::structured("escuta"),
    setting_rows::structured("tls"),
    setting_rows::structured("tls.certificado"),
    setting_rows::structured("tls.chave"),
    setting_rows::structured("tokens"),
    setting_rows::structured("compat"),
    setting_rows::structured("compat.escuta"),
    setting_rows::structured("compat.clientes"),
    setting_rows::structured("compat.administracao"),
    setting_rows::structured("compat.monitores"),
    setting_rows::section("saude"),
    // Fractions of a minute are allowed; 0 switches the polling off.
    setting_rows::off_or_minutes("saude.intervalo_minutos", &Settings::health_poll_minutes, 0.01, 1440, 10),
    setting_rows::text("codigo_ativacao_arquivo", &Settings::activation_code_file),
    setting_rows::section("diario"),
    setting_rows::text("diario.arquivo", &Settings::journal_file, "ziduve-hub.db"),
    setting_rows::integer("diario.dias", &Settings::journal_days, 1, 36500, 90),
    setting_rows::integer("diario.megabytes", &Settings::journal_megabytes, 16, 1 << 20, 512),
    setting_rows::text("arquivo", &Settings::archive_dir),
    setting_rows::section("fila"),
    setting_rows::integer("fila.maximo", &Settings::queue_max, 1, 10000, 32),
    setting_rows::integer("fila.espera_segundos", &Settings::queue_wait_seconds, 1, 86400, 60),
    setting_rows::section("conexoes"),
    setting_rows::integer("conexoes.sem_requisicao", &Settings::connections_unauthenticated, 1, 100000, 256),
    setting_rows::integer("conexoes.por_endereco", &Settings::connections_per_address, 1, 10000, 16),
    setting_rows::integer("conexoes.cabecalhos_segundos", &Settings::header_deadline_seconds, 1, 3600, 10),
    setting_rows::integer("conexoes.maximo", &Settings::connections_max, 1, 10000, 64),
    setting_rows::integer("conexoes.timeout_segundos", &Settings::connection_timeout_seconds, 1, 3600, 30),
};

// The section of a path ("diario" of "diario.dias"; empty at the top).
constexpr std::string_view section_of(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : path.substr(0, dot);
}

// nullptr for a path the file may not have.
constexpr const SettingRow *find_setting(std::string_view path) {
    for (const SettingRow &row : SETTINGS)
        if (row.path == path) return &row;
    return nullptr;
}

constexpr bool sections_ahead_of_their_keys() {
    for (std::size_t i = 0; i < SETTINGS.size(); ++i) {
        const std::string_view section = section_of(SETTINGS[i].path);
        if (section.empty()) continue;
        bool ahead = false;
        for (std::size_t j = 0; j < i; ++j) ahead = ahead || SETTINGS[j].path == section;
        if (!ahead) return false;
    }
    return true;
}
static_assert(sections_ahead_of_their_keys(), "SETTINGS: a section's row comes before its keys'");

// A key's default, for the parts that take one setting each (the journal's
// limits, the listener's): a misspelt path does not build.
consteval double setting_default(std::string_view path) {
    // By value, not through find_setting: GCC's sanitizers make a pointer
    // test no constant expression.
    for (const SettingRow &row : SETTINGS)
        if (row.path == path && row.kind != SettingKind::Section && row.kind != SettingKind::Structured)
            return row.default_number;
    throw "not a setting with a default";
}

inline constexpr int MAX_CHECKOUT = 999;
inline constexpr const char *ENV_ACTIVATION_CODE = "ZIDUVE_CODIGO_ATIVACAO";

// The settings of a configuration file (JSON). ConfigError for a missing
// file, bad JSON, an unknown key or a bad value.
Settings load_settings(const std::string &path);

// Overrides given on the command line.
struct CommandLine {
    std::optional<std::string> listen;
    std::optional<std::string> activation_code;  // "@FILE" only
    std::vector<std::string> compat;             // "ADDRESS=CHECKOUT"
    std::vector<std::string> compat_admin;       // "ADDRESS", one of compat's
    std::optional<std::string> certificate_file, key_file, journal_file;
};
void apply(Settings &settings, const CommandLine &command_line);

// Checks that the settings can run a hub: a listener, TLS files, clients.
void validate(const Settings &settings);

TokenHash hash_token(const std::string &token);
std::string to_hex(const unsigned char *bytes, std::size_t size);
// A new token: 32 random bytes in hex.
std::string new_token();

}  // namespace ziduve::hub
