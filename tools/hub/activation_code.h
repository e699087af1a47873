// The activation code the hub sends with every command that needs one.
// Clients never see it; a successful change is written back to its file.
#pragma once

#include <string>

namespace ziduve::hub {

class ActivationCode {
public:
    // From the file when one is named, else from the environment variable.
    // ConfigError when neither gives a code.
    ActivationCode(const std::string &file, const char *env_name);

    const std::string &value() const { return code_; }
    bool persistent() const { return !file_.empty(); }

    // Replaces the file atomically (a temporary file, fsync, rename, mode
    // 0600) and then the code in memory. std::runtime_error when the file
    // cannot be written; the code in memory is replaced anyway, since the
    // device already has the new one.
    void replace(const std::string &code);

private:
    std::string file_;
    std::string code_;
};

}  // namespace ziduve::hub
