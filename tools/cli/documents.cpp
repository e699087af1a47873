// Writing the decoded documents, and the wait indicator.
#include "cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

namespace ziduve::cli {

namespace {

// Plain ASCII ranges, so the answer doesn't depend on the locale and a byte of an accented letter
// is refused.
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Writes all of content to fd; false on any failure.
bool write_all(int fd, std::string_view content) {
    // A write may take only part of the data, so what it took is cut from the front and the rest
    // goes round again. Empty content succeeds without a write.
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// With the suffix "-teste", both "3525" and "CFe3525" give "CFe3525-teste.xml". An empty key, one
// over 100 characters, or one with a slash, dot or space gives nullopt.
std::optional<std::string> cfe_file_name(std::string_view chave, std::string_view suffix) {
    // The key comes from the device; only a plain word may become a file name.
    constexpr std::size_t MAX_KEY = 100;
    if (chave.empty() || chave.size() > MAX_KEY) return std::nullopt;
    for (char c : chave)
        if (!is_alnum(c)) return std::nullopt;
    std::string name = chave.rfind("CFe", 0) == 0 ? std::string(chave) : "CFe" + std::string(chave);
    return name + std::string(suffix) + ".xml";
}

// Two calls within the same second give the same name; save_document then numbers the second file.
std::string log_file_name(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    return std::string("sat-log-") + stamp + ".txt";
}

// The hub path calls this before it sends the command, so an unusable folder stops the run while
// nothing has been done yet. A folder that already exists is no error.
void prepare_output_dir(const std::filesystem::path &dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw UsageError("--salvar: não foi possível criar a pasta " + dir.string() + ": " + ec.message());
    if (!std::filesystem::is_directory(dir, ec)) throw UsageError("--salvar: " + dir.string() + " não é uma pasta");
    // Creating a file in a folder takes both write and search permission on it.
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        throw UsageError("--salvar: sem permissão de escrita na pasta " + dir.string());
}

std::filesystem::path save_document(const std::filesystem::path &dir, const std::string &name,
                                    std::string_view content) {
    std::filesystem::path base(name);
    std::string stem = base.stem().string();
    std::string ext = base.extension().string();
    for (int n = 0; n < 1000; ++n) {
        // If "CFe35.xml" is taken, the next tries are "CFe35-1.xml", "CFe35-2.xml" and so on up to
        // "-999".
        std::filesystem::path path = dir / (n == 0 ? name : stem + "-" + std::to_string(n) + ext);
        // O_EXCL makes the test for an existing file and its creation one step, so an earlier
        // document is never overwritten.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            int err = errno;
            throw std::runtime_error("não foi possível criar " + path.string() + ": " + std::strerror(err));
        }
        bool ok = write_all(fd, content);
        // Kept before close can change errno; a close error counts only when the writing itself
        // went well, so the first failure is the one reported.
        int err = errno;
        if (::close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        // A partly written document must not stay behind under a name that looks complete.
        if (!ok) {
            ::unlink(path.c_str());
            throw std::runtime_error("não foi possível escrever " + path.string() + ": " + std::strerror(err));
        }
        return path;
    }
    throw std::runtime_error("nomes livres esgotados para " + (dir / name).string());
}

WaitTicker::WaitTicker(bool enabled, std::string what, int limit_seconds)
    : what_(std::move(what)), limit_(limit_seconds) {
    // A disabled ticker has no thread, and stop then returns at once.
    if (enabled) thread_ = std::thread([this] { run(); });
}

WaitTicker::~WaitTicker() { stop(); }

void WaitTicker::run() {
    std::unique_lock lock(mutex_);
    for (int seconds = 1;; ++seconds) {
        // The wait releases the mutex, which lets stop set the flag. Nothing is printed in the
        // first second, so a quick command shows no ticker.
        if (wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) return;
        std::string line = "\raguardando " + what_ + ": " + std::to_string(seconds) + " s";
        if (limit_ > 0) line += " de " + std::to_string(limit_) + " s";
        width_ = std::max(width_, line.size());
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        shown_ = true;
    }
}

void WaitTicker::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that the wake-up can't fall between the thread's check and its
        // wait. The lock is released before the join, because run needs it to return.
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    // Read without the lock, as the thread has ended by now. The line is blanked to the widest
    // text shown.
    if (shown_) {
        std::fprintf(stderr, "\r%*s\r", static_cast<int>(width_), "");
        std::fflush(stderr);
    }
}

}  // namespace ziduve::cli
