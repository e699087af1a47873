// The hub's settings: a JSON file (--config) with the command line on top.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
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

struct Settings {
    std::optional<TlsSettings> tls;
    std::optional<CompatSettings> compat;

    std::string activation_code_file;  // empty: from the environment, not persistent
    std::string journal_file = "ziduve-hub.db";
    int journal_days = 90;
    long long journal_megabytes = 512;
    std::string archive_dir;  // the CF-e archive; empty: "arquivo-cfe" beside the journal file

    std::size_t queue_max = 32;
    int queue_wait_seconds = 60;
    int connection_timeout_seconds = 30;
    std::size_t connections_max = 64;
    std::size_t connections_per_address = 16;
    std::size_t connections_unauthenticated = 256;  // connections whose first request is not in yet
    int header_deadline_seconds = 10;

    double health_poll_minutes = 10;  // the hub's own status query; 0: none
};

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
