// Text arguments given inline or as @file, and secrets from the environment.
#include "cli.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace ziduve::cli {

namespace {

std::string read_file(std::string_view what, const std::string &path) {
    if (path.empty()) throw UsageError(std::string(what) + ": falta o nome do arquivo depois de @");
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        int err = errno;
        throw UsageError(std::string(what) + ": não foi possível ler o arquivo " + path + ": " +
                         std::strerror(err));
    }
    // One byte past the limit is enough to know that the file is too long.
    std::string text;
    char chunk[65536];
    while (in && text.size() <= MAX_TEXT_ARGUMENT) {
        in.read(chunk, sizeof chunk);
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) throw UsageError(std::string(what) + ": erro ao ler o arquivo " + path);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.find('\0') != std::string::npos)
        throw UsageError(std::string(what) + ": o arquivo " + path + " contém um byte NUL");
    return text;
}

}  // namespace

std::string read_text_argument(std::string_view what, const std::string &value, bool single_field) {
    std::string text;
    if (value.rfind("@@", 0) == 0)
        text = value.substr(1);
    else if (value.rfind('@', 0) == 0)
        text = read_file(what, value.substr(1));
    else
        text = value;

    if (text.size() > MAX_TEXT_ARGUMENT)
        throw UsageError(std::string(what) + ": texto longo demais (máximo de " +
                         std::to_string(MAX_TEXT_ARGUMENT) + " bytes)");
    // A "|" or a line break would split the field and shift the request.
    if (single_field && text.find_first_of("|\r\n") != std::string::npos)
        throw UsageError(std::string(what) + ": o valor não pode conter \"|\" nem quebra de linha");
    return text;
}

std::string read_secret(std::string_view what, const std::optional<std::string> &value,
                        const char *env_name) {
    std::string secret;
    if (value) {
        secret = read_text_argument(what, *value, true);
    } else {
        const char *env = std::getenv(env_name);
        if (env == nullptr || *env == '\0')
            throw UsageError(std::string("falta ") + std::string(what) + " (dê o valor, @arquivo ou a variável " +
                             env_name + ")");
        secret = read_text_argument(env_name, env, true);
    }
    if (secret.empty()) throw UsageError(std::string(what) + ": o código está vazio");
    return secret;
}

}  // namespace ziduve::cli
