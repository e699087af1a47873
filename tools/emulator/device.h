// The SAT device itself: its state and its answers to the sixteen commands.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire.h"

namespace ziduve::emu {

struct Emission;

struct NetworkSettings {
    std::string interface_type = "ETHE";
    std::string lan_type = "DHCP";
    std::string ip = "192.168.0.120";
    std::string mask = "255.255.255.0";
    std::string gateway = "192.168.0.1";
    std::string dns1 = "8.8.8.8";
    std::string dns2 = "8.8.4.4";
};

// The last sale, as long as it may be cancelled.
struct LastSale {
    std::string key;  // 44 digits
    std::string date, time;
    std::string total;     // vCFe as issued
    std::string buyer_id;  // CPF or CNPJ of the buyer, may be empty
    std::string emitter_xml, buyer_xml;
    bool canceled = false;
};

// Everything a device keeps across power cycles. Activation and emergency
// codes are kept as "salt:sha256(salt+code)" in hex, never as text; the
// state file is created with mode 0600, since it holds the private key.
struct DeviceState {
    bool activated = false;
    bool blocked = false;
    std::string code_hash;
    std::string emergency_hash;
    std::string cnpj;  // the taxpayer's, given at activation
    int uf = 0;
    std::string ac_cnpj, ac_signature;  // association with the point-of-sale software
    int last_number = 0;                // nCFe of the last CF-e issued
    std::string last_key;               // its 44 digits
    std::string last_emission;          // its AAAAMMDDHHMMSS
    LastSale sale;
    std::string last_fiscal_reply;  // reply text of the last sale or cancellation
    NetworkSettings network;
    std::string cert_issued, cert_expires;  // AAAAMMDD
    // The RSA-2048 key pair made at activation (PKCS#8 PEM) and the
    // certificate of its signatures (PEM): self-signed until the taxpayer's
    // ICP-Brasil certificate is communicated.
    std::string private_key, certificate;
    std::string software_version = "01.00.00";
    std::deque<std::pair<int32_t, std::string>> sessions;  // reply text per session, oldest first
    std::deque<std::string> log;                           // the device's own log
};

// The state file: "key=value" lines; see state.cpp for the keys.
std::string serialize_state(const DeviceState &state);
// Throws std::runtime_error naming the line when the text is not a state file.
DeviceState parse_state(std::string_view text);

struct DeviceOptions {
    std::string serial_number = "900004019";  // 9 digits
    std::string state_file{};                 // empty: state in memory only
    // Start activated with this code (ignored when the state file says the
    // device is active already), for the taxpayer below.
    std::optional<std::string> activation_code{};
    std::string cnpj = "11222333000181";
    int uf = 35;
    // Fixed in the device at manufacture; used only when no state exists.
    std::string emergency_code = "12345678";
    // Fields of the ConsultarStatusOperacional reply given by name
    // ("DH_ULTIMA", "NIVEL_BATERIA", ...), in place of what the device
    // would report: the states a host must cope with, on demand.
    std::vector<std::pair<std::string, std::string>> status_fields{};
};

class Device {
public:
    // Throws std::runtime_error when the state file exists and cannot be
    // read, or when another device holds it (the message names its pid).
    explicit Device(DeviceOptions options);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // The reply body for one request as it goes into the reply frame;
    // nullopt when the request cannot be answered at all (no session
    // number, unknown command).
    std::optional<std::string> answer(const ParsedRequest &request);

    const DeviceState &state() const { return state_; }
    const std::string &serial_number() const { return options_.serial_number; }

private:
    struct Reply {
        std::string text;  // the plain reply layout (kept in the session history)
        std::string wire;  // what goes into the frame (differs for a sale)
    };
    static Reply plain(std::string text) { return Reply{text, text}; }

    Reply dispatch(int32_t session, const ParsedRequest &request);
    // The common refusals: not activated, wrong activation code, blocked
    // (for the commands that a blocked device refuses).
    std::optional<Reply> refuse(int32_t session, std::string_view family, std::string_view code);
    Reply activate(int32_t session, const ParsedRequest &r);
    Reply send_certificate(int32_t session, const ParsedRequest &r);
    Reply sale(int32_t session, const ParsedRequest &r);
    Reply cancel(int32_t session, const ParsedRequest &r);
    Reply end_to_end(int32_t session, const ParsedRequest &r);
    Reply status(int32_t session, const ParsedRequest &r);
    Reply configure_network(int32_t session, const ParsedRequest &r);
    Reply session_query(int32_t session, const ParsedRequest &r);
    Reply last_fiscal(int32_t session, const ParsedRequest &r);
    Reply associate(int32_t session, const ParsedRequest &r);
    Reply update_software(int32_t session, const ParsedRequest &r);
    Reply extract_logs(int32_t session, const ParsedRequest &r);
    Reply block(int32_t session, const ParsedRequest &r);
    Reply unblock(int32_t session, const ParsedRequest &r);
    Reply change_code(int32_t session, const ParsedRequest &r);
    // The family's CC099 in the family's layout.
    Reply unknown_error(int32_t session, std::string_view family);

    // The key pair and its certificate, made when first needed (a device
    // started activated has none yet). Throws CryptoError.
    void ensure_keys();
    void set_certificate(const std::string &pem);

    // The next CF-e's number, key and time; a test CF-e does not use up the number.
    Emission next_emission(bool test = false);
    std::string hash_code(std::string_view code);
    bool code_matches(std::string_view code, const std::string &hash) const;
    std::string random_digits(int n);
    void log_event(const std::string &message);
    void remember_session(int32_t session, const std::string &text);
    void lock_state_file();
    void save() const;

    DeviceOptions options_;
    int lock_fd_ = -1;  // holds the state file's lock while the device lives
    DeviceState state_;
    std::mt19937_64 random_;
    std::time_t now_ = 0;  // the clock, read once per request
};

}  // namespace ziduve::emu
