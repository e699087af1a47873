// The SAT device itself: its state and its answers to the sixteen commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state.h"
#include "wire.h"

namespace ziduve::emu {

struct Emission;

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
    // ConsultarStatusOperacional's fields by name (STATUS_FIELDS), reported
    // in place of the device's own values; see check_status_field.
    std::vector<std::pair<std::string, std::string>> status{};
    // No link to the tax authority: every CF-e issued waits in the list of
    // documents to transmit, the last contact stays where it was and
    // TesteFimAFim fails. A device started without it transmits what waits
    // TRANSMISSION_DELAY after it starts.
    bool offline = false;
};

// How long a device that has its link again takes to transmit what waits.
inline constexpr std::chrono::seconds TRANSMISSION_DELAY{1};

// The fields of a ConsultarStatusOperacional reply behind its first five,
// in their order.
inline constexpr std::string_view STATUS_FIELDS[] = {
    "NSERIE",    "TIPO_LAN",  "LAN_IP",       "LAN_MAC",         "LAN_MASK",       "LAN_GW",
    "LAN_DNS_1", "LAN_DNS_2", "STATUS_LAN",   "NIVEL_BATERIA",   "MT_TOTAL",       "MT_USADA",
    "DH_ATUAL",  "VER_SB",    "VER_LAYOUT",   "ULTIMO_CF_E_SAT", "LISTA_INICIAL",  "LISTA_FINAL",
    "DH_CFe",    "DH_ULTIMA", "CERT_EMISSAO", "CERT_VENCIMENTO", "ESTADO_OPERACAO"};

// Whether a status field may be given this value: any text without a pipe
// or a line break (reported as given, also empty), and for DH_ATUAL also
// "+SECONDS" or "-SECONDS", the device's clock that far from the host's.
// Empty when it may; else what is wrong, in Portuguese.
std::string check_status_field(std::string_view name, std::string_view value);

// The command's xx098 "SAT em processamento. Tente novamente." in its
// family's layout, for a request of one of the sixteen commands.
std::string busy_reply(int32_t session, std::string_view command);

class Device {
public:
    // Throws std::invalid_argument for options that no device has (serial
    // number, CNPJ, a status field) and std::runtime_error when the state
    // file exists and cannot be read, or when another device holds it (the
    // message names its pid).
    explicit Device(DeviceOptions options);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // The reply body for one request as it goes into the reply frame;
    // nullopt when the request cannot be answered at all (no session
    // number, unknown command).
    std::optional<std::string> answer(const ParsedRequest &request);

    const DeviceState &state() const { return state_; }

    // When the CF-e waiting for transmission go out; nullopt while there are
    // none, or the device is offline.
    std::optional<std::chrono::steady_clock::time_point> transmission_due() const { return transmission_due_; }
    // Transmits every CF-e that waits: the list empties and the last contact
    // with the tax authority is now. Nothing when none waits.
    void transmit_pending();
    const std::string &serial_number() const { return options_.serial_number; }

    struct Reply {
        std::string text;  // the plain reply layout (kept in the session history)
        std::string wire;  // what goes into the frame (differs for a sale)
    };

    // The refusals that the device's own checks give, with the standard's
    // codes. A family without a "not activated" code answers its "invalid
    // activation code" instead (the device has no code yet); one without a
    // "blocked" code for a command that a blocked device cannot carry out
    // answers CC099.
    struct Refusals {
        std::string_view not_active;  // its text is "SAT ainda não ativado" for CC002, else the wrong-code text
        std::string_view blocked;     // empty: the command works on a blocked device
        std::string_view blocked_text;
    };

    // Every fact of one command, in the device's one table of them.
    struct Command {
        std::string_view name;    // as the request carries it
        std::string_view family;  // the first two digits of its result codes
        int arguments;            // fields behind the name; the last takes the rest of the text
        Reply (Device::*handler)(int32_t, const ParsedRequest &);  // nullptr: answers 08000 at once
        bool stores_session;                                       // its reply goes into the session history
        bool fiscal;  // a sale or cancellation: six-field refusals, the last fiscal session
        Refusals refusals;
    };
    // The command of that name, or nullptr.
    static const Command *find(std::string_view name);

private:
    static const Command COMMANDS[];
    // The command whose result codes start with these two digits.
    static const Command &of_family(std::string_view family);
    static Reply plain(std::string text) { return Reply{text, text}; }

    Reply dispatch(int32_t session, const Command &command, const ParsedRequest &request);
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
    // A CF-e just issued: transmitted at once when the device has its link
    // and nothing waits before it, else it joins the list to transmit.
    void after_emission(const Emission &e);
    void save() const;

    DeviceOptions options_;
    std::optional<StateFile> file_;  // holds the state file's lock while the device lives
    DeviceState state_;
    std::mt19937_64 random_;
    std::time_t now_ = 0;  // the clock, read once per request
    std::optional<std::chrono::steady_clock::time_point> transmission_due_;
};

}  // namespace ziduve::emu
