// Writing the decoded documents.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "cli.h"
#include "files_platform.h"

namespace ziduve::cli {

namespace {

// Plain ASCII ranges, independent of the locale. Separators, dots and accented bytes are all
// refused, which is what keeps a key from naming another folder.
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Adds "CFe" only when it is missing: "CFe3525" with "-teste" gives CFe3525-teste.xml, and "3525"
// with no suffix gives CFe3525.xml. An empty key, one over 100 characters or one with another sign
// gives no name.
std::optional<std::string> cfe_file_name(std::string_view chave, std::string_view suffix) {
    // The key comes from the device; only a plain word may become a file name.
    constexpr std::size_t MAX_KEY = 100;
    if (chave.empty() || chave.size() > MAX_KEY) return std::nullopt;
    for (char c : chave)
        if (!is_alnum(c)) return std::nullopt;
    std::string name = chave.rfind("CFe", 0) == 0 ? std::string(chave) : "CFe" + std::string(chave);
    return name + std::string(suffix) + ".xml";
}

// Local time to the second, as in sat-log-20250131093005.txt; two logs in the same second are told
// apart by save_document.
std::string log_file_name(std::time_t when) {
    const std::tm local = files::local_time(when);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    return std::string("sat-log-") + stamp + ".txt";
}

// A folder that already exists is no error. Each failure is a UsageError, so a bad --salvar can
// stop the command before the device is asked.
void prepare_output_dir(const std::filesystem::path &dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw UsageError("--salvar: não foi possível criar a pasta " + files::path_text(dir) + ": " + ec.message());
    if (!std::filesystem::is_directory(dir, ec))
        throw UsageError("--salvar: " + files::path_text(dir) + " não é uma pasta");
    if (!files::writable_folder(dir))
        throw UsageError("--salvar: sem permissão de escrita na pasta " + files::path_text(dir));
}

std::filesystem::path save_document(const std::filesystem::path &dir, const std::string &name,
                                    std::string_view content) {
    std::filesystem::path base(name);
    std::string stem = base.stem().string();
    std::string ext = base.extension().string();
    // The first try is the name itself, then stem-1 and so on up to stem-999.
    for (int n = 0; n < 1000; ++n) {
        std::filesystem::path path = dir / (n == 0 ? name : stem + "-" + std::to_string(n) + ext);
        const files::Written w = files::write_new_file(path, content);
        // Only a taken name moves on to the next number. Creating the file is itself the test, so
        // nothing can take the name between a check and the write.
        if (w.error == EEXIST && !w.created) continue;
        if (w.error != 0)
            throw std::runtime_error(std::string(w.created ? "não foi possível escrever " : "não foi possível criar ") +
                                     files::path_text(path) + ": " + std::strerror(w.error));
        return path;
    }
    throw std::runtime_error("nomes livres esgotados para " + files::path_text(dir / name));
}

}  // namespace ziduve::cli
