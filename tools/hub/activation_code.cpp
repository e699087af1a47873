/*
 * Loads the activation code from a file or an environment variable, checks that it can be sent,
 * and stores a changed code. A named file takes precedence: if it cannot be read or holds no
 * usable code, construction fails and the environment is not tried. Without a file, replace()
 * lasts only as long as the object.
 */
#include "activation_code.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "atomic_file.h"
#include "config.h"

namespace ziduve::hub {

namespace {

// Strips the line ending that editors, and replace() itself, put behind the code. Spaces stay, as
// they may belong to it.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

void check_code(const std::string &code, const std::string &where) {
    if (code.empty()) throw ConfigError(where + ": código de ativação vazio");
    // The bar separates the fields of a request, so a code containing one would be split.
    for (const char c : code)
        if (c == '|' || c == '\n' || c == '\r' || c == '\0')
            throw ConfigError(where + ": o código de ativação tem um caractere que não pode ir ao SAT");
}

}  // namespace

ActivationCode::ActivationCode(const std::string &file, const char *env_name) : file_(file) {
    if (!file_.empty()) {
        std::ifstream in(file_, std::ios::binary);
        if (!in) throw ConfigError("código de ativação: não foi possível ler " + file_);
        std::ostringstream text;
        text << in.rdbuf();
        code_ = trimmed(text.str());
        check_code(code_, "código de ativação (" + file_ + ")");
        return;
    }
    const char *env = std::getenv(env_name);
    if (env == nullptr || *env == '\0')
        throw ConfigError(std::string("código de ativação: indique --codigo-ativacao @ARQUIVO, "
                                      "\"codigo_ativacao_arquivo\" na configuração ou a variável ") +
                          env_name);
    code_ = trimmed(env);
    check_code(code_, env_name);
}

void ActivationCode::replace(const std::string &code) {
    // Memory is updated before the write, so the new code stays in use even when the write throws.
    code_ = code;
    if (file_.empty()) return;
    // A crash leaves the old code or the new one, and the file is never
    // readable by others, not even for a moment.
    const std::error_code error = tools::replace_file_atomically(file_, code + "\n", 0600);
    if (error) throw std::runtime_error(file_ + ": " + error.message());
}

}  // namespace ziduve::hub
