#include "archive.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "atomic_file.h"
#include "methods.h"
#include "reply_fields.h"

namespace ziduve::hub {

namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> split_fields(std::string_view reply) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const std::size_t bar = reply.find('|', start);
        out.push_back(reply.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos) return out;
        start = bar + 1;
    }
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

bool all_digits(std::string_view text, std::size_t size) {
    if (text.size() != size) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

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

// Creates the folder and those above it; each new one synced into its parent.
void make_folders(const fs::path &folder) {
    if (fs::is_directory(folder)) return;
    make_folders(folder.parent_path());
    if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) system_failure("criar " + folder.string());
    sync_folder(folder.parent_path());
}

std::string read_whole(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string tag_text(const std::string &xml, const std::string &tag) {
    const std::string open = "<" + tag + ">";
    const std::size_t a = xml.find(open);
    if (a == std::string::npos) return {};
    const std::size_t b = xml.find("</" + tag + ">", a);
    return b == std::string::npos ? std::string() : xml.substr(a + open.size(), b - a - open.size());
}

std::string attribute_text(const std::string &xml, const std::string &name) {
    const std::string open = name + "=\"";
    const std::size_t a = xml.find(open);
    if (a == std::string::npos) return {};
    const std::size_t b = xml.find('"', a + open.size());
    return b == std::string::npos ? std::string() : xml.substr(a + open.size(), b - a - open.size());
}

// An archived document as the index lists it.
struct Listed {
    fs::path path;
    std::string entry;  // its name in the zip: AAAA/MM/file
    std::string key;    // "CFe" + 44 digits
    bool cancellation;
    std::string date;  // AAAA-MM-DD
    std::string total;
};

std::vector<Listed> list_archive(const fs::path &root) {
    std::vector<Listed> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!it->is_regular_file() || name.front() == '.' || name.size() < 4 ||
            name.compare(name.size() - 4, 4, ".xml") != 0)
            continue;
        const std::string xml = read_whole(it->path());
        Listed l;
        l.path = it->path();
        l.entry = fs::relative(it->path(), root).generic_string();
        l.cancellation = name.rfind("CFeCanc", 0) == 0;
        l.key = "CFe" + name.substr(l.cancellation ? 7 : 3, 44);
        const std::string day = tag_text(xml, "dEmi");
        l.date = day.size() == 8 ? day.substr(0, 4) + "-" + day.substr(4, 2) + "-" + day.substr(6, 2) : "";
        l.total = tag_text(xml, "vCFe");
        out.push_back(std::move(l));
    }
    if (ec) throw std::system_error(ec, "ler " + root.string());
    return out;
}

}  // namespace

std::optional<FiscalDocument> fiscal_document(std::string_view reply) {
    const std::string code = tools::result_code(reply);
    if (code != "06000" && code != "07000") return std::nullopt;
    const std::vector<std::string_view> f = split_fields(reply);
    if (f.size() < 9) return std::nullopt;
    FiscalDocument d;
    d.cancellation = code == "07000";
    d.stamp = std::string(f[7]);
    const std::string_view key = f[8];
    if (!all_digits(d.stamp, 14) || key.substr(0, 3) != "CFe" || !all_digits(key.substr(3), 44)) return std::nullopt;
    d.key = std::string(key.substr(3));
    std::optional<std::string> xml = base64_decode(f[6]);
    if (!xml) return std::nullopt;
    d.xml = std::move(*xml);
    return d;
}

fs::path default_archive_dir(const std::string &journal_file) {
    return fs::absolute(journal_file).parent_path() / "arquivo-cfe";
}

fs::path Archive::path_of(const FiscalDocument &d) const {
    return root_ / d.stamp.substr(0, 4) / d.stamp.substr(4, 2) /
           ((d.cancellation ? "CFeCanc" : "CFe") + d.key + ".xml");
}

void Archive::store(const FiscalDocument &d) const {
    if (const std::error_code error = store_all({&d}).front())
        throw std::system_error(error, "gravar " + path_of(d).string());
}

std::vector<std::error_code> Archive::store_all(const std::vector<const FiscalDocument *> &documents) const {
    struct Pending {
        fs::path path;
        std::string temp;
        int fd = -1;
    };
    std::vector<std::error_code> outcome(documents.size());
    std::vector<Pending> files(documents.size());
    auto failed = [&](std::size_t i, int error) {
        outcome[i] = {error, std::generic_category()};
        if (files[i].fd >= 0) ::close(files[i].fd);
        files[i].fd = -1;
        if (!files[i].temp.empty()) ::unlink(files[i].temp.c_str());
    };
    // Written, each to a file of its own name (mkostemp: created
    // exclusively, no link followed) beside its place.
    for (std::size_t i = 0; i < documents.size(); ++i) {
        Pending &f = files[i];
        f.path = path_of(*documents[i]);
        try {
            make_folders(f.path.parent_path());
        } catch (const std::system_error &e) {
            outcome[i] = e.code();
            continue;
        }
        f.temp = f.path.string() + std::string(tools::ATOMIC_TEMP_SUFFIX) + "XXXXXX";
        f.fd = ::mkostemp(f.temp.data(), O_CLOEXEC);
        if (f.fd < 0) {
            f.temp.clear();
            failed(i, errno);
            continue;
        }
        const std::string &xml = documents[i]->xml;
        for (std::size_t done = 0; done < xml.size();) {
            const ssize_t n = ::write(f.fd, xml.data() + done, xml.size() - done);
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
    std::set<std::string> folders;
    for (std::size_t i = 0; i < files.size(); ++i) {
        Pending &f = files[i];
        if (f.fd < 0) continue;
        if (::fchmod(f.fd, 0600) != 0 || ::fdatasync(f.fd) != 0) {
            failed(i, errno);
            continue;
        }
        const int closed = ::close(f.fd);
        f.fd = -1;
        if (closed != 0 || ::rename(f.temp.c_str(), f.path.c_str()) != 0) {
            failed(i, errno);
            continue;
        }
        f.temp.clear();
        folders.insert(f.path.parent_path().string());
    }
    // The renames are durable once their folders are: each synced once.
    for (const std::string &folder : folders) {
        std::error_code error;
        try {
            sync_folder(folder);
        } catch (const std::system_error &e) {
            error = e.code();
        }
        if (error)
            for (std::size_t i = 0; i < files.size(); ++i)
                if (!outcome[i] && files[i].path.parent_path() == folder) outcome[i] = error;
    }
    return outcome;
}

std::vector<MissingDocument> verify_archive(const std::vector<JournalEntry> &fiscal_replies, const Archive &archive) {
    std::vector<MissingDocument> out;
    for (const JournalEntry &e : fiscal_replies) {
        if (!e.reply) continue;
        const std::optional<FiscalDocument> d = fiscal_document(*e.reply);
        if (!d) continue;
        const fs::path path = archive.path_of(*d);
        std::error_code ec;
        // The journal holds the document until the hub has written it.
        if (e.archive_pending) out.push_back({e.checkout, e.session, path.string(), "pendente"});
        else if (!fs::is_regular_file(path, ec)) out.push_back({e.checkout, e.session, path.string(), "ausente"});
        else if (read_whole(path) != d->xml) out.push_back({e.checkout, e.session, path.string(), "diferente"});
    }
    return out;
}

std::size_t export_archive(const Archive &archive, const std::string &from, const std::string &to,
                           const fs::path &output) {
    const std::vector<Listed> all = list_archive(archive.root());
    std::set<std::string> cancelled;  // sale keys with a cancellation anywhere in the archive
    for (const Listed &l : all)
        if (l.cancellation) cancelled.insert(attribute_text(read_whole(l.path), "chCanc"));
    std::map<std::string, const Listed *> chosen;  // by name in the zip, for a stable order
    for (const Listed &l : all)
        if (l.date >= from && l.date <= to) chosen.emplace(l.entry, &l);

    std::string index = "chave,data,total,cancelado,documento\n";
    for (const auto &[entry, l] : chosen)
        index += l->key + "," + l->date + "," + l->total + "," +
                 (l->cancellation           ? ""
                  : cancelled.count(l->key) ? "sim"
                                            : "nao") +
                 "," + (l->cancellation ? "cancelamento" : "venda") + "\n";

    const std::string temporary = output.string() + ".tmp";
    zipFile zip = zipOpen64(temporary.c_str(), APPEND_STATUS_CREATE);
    if (!zip) throw std::runtime_error("não foi possível criar " + temporary);
    auto add = [&](const std::string &name, const std::string &content) {
        zip_fileinfo info{};
        bool ok = zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                        Z_DEFAULT_COMPRESSION, 0) == ZIP_OK;
        ok = ok && zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())) == ZIP_OK;
        ok = zipCloseFileInZip(zip) == ZIP_OK && ok;
        if (!ok) {
            zipClose(zip, nullptr);
            ::unlink(temporary.c_str());
            throw std::runtime_error("não foi possível gravar " + name + " em " + temporary);
        }
    };
    add("indice.csv", index);
    for (const auto &[entry, l] : chosen) add(entry, read_whole(l->path));
    if (zipClose(zip, nullptr) != ZIP_OK) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("não foi possível fechar " + temporary);
    }
    if (::rename(temporary.c_str(), output.c_str()) != 0) system_failure("renomear para " + output.string());
    return chosen.size();
}

}  // namespace ziduve::hub
