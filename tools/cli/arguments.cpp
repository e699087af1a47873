// Text arguments given inline or as @file, and secrets from the environment.
#include "cli.h"
#include "files_platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace ziduve::cli {

namespace {

// For a secret the path is part of what the user typed in the code's
// place (and may be the code itself, mistyped behind an @): messages then
// leave it out.
std::string read_file(std::string_view what, const std::string &path, bool secret) {
    if (path.empty()) throw UsageError(std::string(what) + ": falta o nome do arquivo depois de @");
    const std::string named = secret ? "indicado depois de @" : path;
    std::ifstream in(files::path_from_utf8(path), std::ios::binary);
    if (!in) {
        int err = errno;
        throw UsageError(std::string(what) + ": não foi possível ler o arquivo " + named + ": " + std::strerror(err));
    }
    // One byte past the limit is enough to know that the file is too long.
    std::string text;
    char chunk[65536];
    while (in && text.size() <= MAX_TEXT_ARGUMENT) {
        in.read(chunk, sizeof chunk);
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) throw UsageError(std::string(what) + ": erro ao ler o arquivo " + named);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.find('\0') != std::string::npos)
        throw UsageError(std::string(what) + ": o arquivo " + named + " contém um byte NUL");
    return text;
}

// The checks that every text passes, whatever its source.
std::string checked_text(std::string_view what, std::string text, bool single_field) {
    if (text.size() > MAX_TEXT_ARGUMENT)
        throw UsageError(std::string(what) + ": texto longo demais (máximo de " + std::to_string(MAX_TEXT_ARGUMENT) +
                         " bytes)");
    // A "|" or a line break would split the field and shift the request.
    if (single_field && text.find_first_of("|\r\n") != std::string::npos)
        throw UsageError(std::string(what) + ": o valor não pode conter \"|\" nem quebra de linha");
    return text;
}

std::string read_text(std::string_view what, const std::string &value, bool single_field, bool secret) {
    if (value.rfind("@@", 0) == 0) return checked_text(what, value.substr(1), single_field);
    if (value.rfind('@', 0) == 0) return checked_text(what, read_file(what, value.substr(1), secret), single_field);
    return checked_text(what, value, single_field);
}

}  // namespace

std::string read_text_argument(std::string_view what, const std::string &value, bool single_field) {
    return read_text(what, value, single_field, false);
}

std::string read_secret(std::string_view what, const std::optional<std::string> &value, const char *env_name) {
    std::string secret;
    if (value) {
        secret = read_text(what, *value, true, true);
    } else {
        const char *env = std::getenv(env_name);
        if (env == nullptr || *env == '\0')
            throw UsageError(std::string("falta ") + std::string(what) + " (dê o valor, @arquivo ou a variável " +
                             env_name + ")");
        // A variable holds the code itself: an "@" in it is one of its
        // characters, never a file to open (nor a name to show).
        secret = checked_text(env_name, env, true);
    }
    if (secret.empty()) throw UsageError(std::string(what) + ": o código está vazio");
    return secret;
}

}  // namespace ziduve::cli
