// The device's state as it keeps it across power cycles, and the file that
// holds it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pid_lock.h"

namespace ziduve::emu {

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
    // The CF-e not transmitted to the tax authority yet run from this key
    // (44 digits) to last_key; empty when none waits.
    std::string pending_first;
    // AAAAMMDDHHMMSS of the last contact with the tax authority; empty in
    // the files of earlier emulators, which reported the last emission.
    std::string last_contact;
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

class StateFile {
public:
    // Takes the lock on path + ".lock" (which then holds this process' pid)
    // and removes the temporary files that a device killed while saving
    // left. Throws std::runtime_error when another emulator holds the lock
    // (the message names its pid) or the lock file cannot be used.
    explicit StateFile(std::string path);

    const std::string &path() const { return path_; }
    // The state stored; nullopt when there is no file yet. Throws
    // std::runtime_error when it exists and cannot be read or parsed.
    std::optional<DeviceState> load() const;
    // Replaces the file with `state` (mode 0600) so that a crash leaves
    // either the old state or the new one; on failure writes one line on
    // standard error and returns false, the file left as it was.
    bool save(const DeviceState &state) const;

private:
    std::string path_;
    tools::PidLock lock_;  // held while this object lives
};

}  // namespace ziduve::emu
