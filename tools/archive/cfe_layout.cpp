#include "cfe_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "atomic_file.h"

namespace ziduve::archive {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SALE_PREFIX = "CFe";
constexpr std::string_view CANCELLATION_PREFIX = "CFeCanc";
constexpr std::string_view XML_SUFFIX = ".xml";

[[noreturn]] void system_failure(const std::string &what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void sync_folder(const fs::path &folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) system_failure("abrir " + folder.string());
    const int rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0) system_failure("fsync " + folder.string());
}

bool is_atomic_leftover(const std::string &name) {
    const std::size_t at = name.rfind(tools::ATOMIC_TEMP_SUFFIX);
    return at != std::string::npos && name.size() == at + tools::ATOMIC_TEMP_SUFFIX.size() + 6;
}

void walk_folder(const fs::path &folder, const std::string &prefix,
                 const std::function<void(const std::string &, const fs::path &)> &visit,
                 const std::function<void(const std::string &)> &skipped) {
    struct Entry {
        std::string order;  // name, with '/' behind a folder's: the byte order of whole paths
        std::string name;
        fs::file_type type;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::file_type type = it->symlink_status(ec).type();
        if (ec) break;
        std::string name = it->path().filename().string();
        entries.push_back({type == fs::file_type::directory ? name + "/" : name, std::move(name), type});
    }
    if (ec) throw std::system_error(ec, "ler a pasta " + folder.string());
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.order < b.order; });
    for (const Entry &e : entries) {
        const std::string relative = prefix + e.name;
        if (e.type == fs::file_type::directory) walk_folder(folder / e.name, relative + "/", visit, skipped);
        else if (e.type == fs::file_type::regular) {
            if (!is_atomic_leftover(e.name)) visit(relative, folder / e.name);
        } else if (skipped) skipped(relative);
    }
}

}  // namespace

bool all_digits(std::string_view text, std::size_t size) {
    return text.size() == size && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string document_file_name(std::string_view key, bool cancellation) {
    return std::string(cancellation ? CANCELLATION_PREFIX : SALE_PREFIX) + std::string(key) + std::string(XML_SUFFIX);
}

std::optional<DocumentName> parse_document_file_name(std::string_view name) {
    DocumentName out;
    out.cancellation = name.substr(0, CANCELLATION_PREFIX.size()) == CANCELLATION_PREFIX;
    const std::size_t prefix = out.cancellation ? CANCELLATION_PREFIX.size() : SALE_PREFIX.size();
    if (name.substr(0, SALE_PREFIX.size()) != SALE_PREFIX || name.size() != prefix + 44 + XML_SUFFIX.size() ||
        name.substr(prefix + 44) != XML_SUFFIX || !all_digits(name.substr(prefix, 44), 44))
        return std::nullopt;
    out.key = std::string(name.substr(prefix, 44));
    return out;
}

fs::path document_path(const fs::path &root, std::string_view key, bool cancellation, std::string_view year_month) {
    return root / std::string(year_month.substr(0, 4)) / std::string(year_month.substr(4, 2)) /
           document_file_name(key, cancellation);
}

void make_folders(const fs::path &folder) {
    if (folder.empty() || fs::is_directory(folder)) return;
    make_folders(folder.parent_path());
    if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) system_failure("criar " + folder.string());
    sync_folder(folder.has_parent_path() ? folder.parent_path() : fs::path("."));
}

std::vector<std::error_code> write_files_atomically(const std::vector<FileToWrite> &files) {
    struct Pending {
        std::string temp;
        int fd = -1;
    };
    std::vector<std::error_code> outcome(files.size());
    std::vector<Pending> pending(files.size());
    auto failed = [&](std::size_t i, int error) {
        outcome[i] = {error, std::generic_category()};
        if (pending[i].fd >= 0) ::close(pending[i].fd);
        pending[i].fd = -1;
        if (!pending[i].temp.empty()) ::unlink(pending[i].temp.c_str());
        pending[i].temp.clear();
    };
    // Written, each to a file of its own name (mkostemp: created
    // exclusively, mode 0600, no link followed) beside its place.
    for (std::size_t i = 0; i < files.size(); ++i) {
        Pending &f = pending[i];
        try {
            if (files[i].path.has_parent_path()) make_folders(files[i].path.parent_path());
        } catch (const std::system_error &e) {
            outcome[i] = e.code();
            continue;
        }
        f.temp = files[i].path.string() + std::string(tools::ATOMIC_TEMP_SUFFIX) + "XXXXXX";
        f.fd = ::mkostemp(f.temp.data(), O_CLOEXEC);
        if (f.fd < 0) {
            f.temp.clear();
            failed(i, errno);
            continue;
        }
        const std::string_view content = files[i].content;
        for (std::size_t done = 0; done < content.size();) {
            const ssize_t n = ::write(f.fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed(i, n < 0 ? errno : ENOSPC);
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    // Then each synced and renamed into place: a crash leaves the old file
    // or the new one, never a part.
    std::vector<fs::path> folders;
    for (std::size_t i = 0; i < files.size(); ++i) {
        Pending &f = pending[i];
        if (f.fd < 0) continue;
        if (::fchmod(f.fd, 0600) != 0 || ::fdatasync(f.fd) != 0) {
            failed(i, errno);
            continue;
        }
        const int closed = ::close(f.fd);
        f.fd = -1;
        if (closed != 0 || ::rename(f.temp.c_str(), files[i].path.c_str()) != 0) {
            failed(i, errno);
            continue;
        }
        f.temp.clear();
        const fs::path folder = files[i].path.has_parent_path() ? files[i].path.parent_path() : fs::path(".");
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    // The renames are durable once their folders are: each synced once.
    for (const fs::path &folder : folders) {
        std::error_code error;
        try {
            sync_folder(folder);
        } catch (const std::system_error &e) {
            error = e.code();
        }
        if (!error) continue;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const fs::path of = files[i].path.has_parent_path() ? files[i].path.parent_path() : fs::path(".");
            if (!outcome[i] && of == folder) outcome[i] = error;
        }
    }
    return outcome;
}

void write_file_atomically(const fs::path &path, std::string_view content) {
    if (const std::error_code error = write_files_atomically({{path, content}}).front())
        throw std::system_error(error, "gravar " + path.string());
}

AtomicWriter::AtomicWriter(const fs::path &path) : path_(path) {
    if (path.has_parent_path()) make_folders(path.parent_path());
    temporary_ = path.string() + std::string(tools::ATOMIC_TEMP_SUFFIX) + "XXXXXX";
    fd_ = ::mkostemp(temporary_.data(), O_CLOEXEC);
    if (fd_ < 0) system_failure("criar um arquivo temporário ao lado de " + path.string());
}

AtomicWriter::~AtomicWriter() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(temporary_.c_str());
}

void AtomicWriter::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            system_failure("gravar " + temporary_);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void AtomicWriter::commit() {
    if (::fchmod(fd_, 0600) != 0 || ::fsync(fd_) != 0) system_failure("gravar " + temporary_);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 || ::rename(temporary_.c_str(), path_.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary_.c_str());
        errno = error;
        system_failure("gravar " + path_.string());
    }
    sync_folder(path_.has_parent_path() ? path_.parent_path() : fs::path("."));
}

void walk_files(const fs::path &root, const std::function<void(const std::string &, const fs::path &)> &visit,
                const std::function<void(const std::string &)> &skipped) {
    walk_folder(root, "", visit, skipped);
}

std::optional<std::string> read_regular_file(const fs::path &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return std::nullopt;
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace ziduve::archive
