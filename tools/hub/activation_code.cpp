#include "activation_code.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "config.h"

namespace ziduve::hub {

namespace {

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

void check_code(const std::string &code, const std::string &where) {
    if (code.empty()) throw ConfigError(where + ": código de ativação vazio");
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
    code_ = code;
    if (file_.empty()) return;
    namespace fs = std::filesystem;
    const fs::path target(file_);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string hidden = ".";  // built in steps: GCC 12 at -O3 misreads "." + name as an overlapping copy
    hidden += target.filename().string();
    hidden += ".XXXXXX";
    std::string temp = (folder / hidden).string();
    // mkstemp creates the file with mode 0600 from the start: the new code is
    // never readable by others, not even for a moment.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) throw std::runtime_error(std::string("mkstemp: ") + std::strerror(errno));
    const std::string content = code + "\n";
    bool ok = ::fchmod(fd, 0600) == 0 &&
              ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) && ::fsync(fd) == 0;
    const int saved = errno;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(temp.c_str(), target.c_str()) == 0) {
        // The rename itself must survive a power loss.
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        return;
    }
    const int error = ok ? errno : saved;
    ::unlink(temp.c_str());
    throw std::runtime_error(file_ + ": " + std::strerror(error));
}

}  // namespace ziduve::hub
