#include "cfe_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "cfe_document.h"
#include "cfe_layout.h"

namespace ziduve::archive {

namespace fs = std::filesystem;

namespace {

// A document as the index lists it.
struct Listed {
    fs::path path;
    std::string key;  // "CFe" + 44 digits
    bool cancellation = false;
    std::string date;       // AAAA-MM-DD
    std::string day, time;  // AAAAMMDD, HHMMSS
    std::string total;
};

[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

tm_zip zip_time(const std::string &day, const std::string &time) {
    tm_zip t{};
    if (all_digits(day, 8)) {
        t.tm_year = static_cast<unsigned>(std::stoi(day.substr(0, 4)));
        t.tm_mon = static_cast<unsigned>(std::stoi(day.substr(4, 2)) - 1);
        t.tm_mday = static_cast<unsigned>(std::stoi(day.substr(6, 2)));
    }
    if (all_digits(time, 6)) {
        t.tm_hour = static_cast<unsigned>(std::stoi(time.substr(0, 2)));
        t.tm_min = static_cast<unsigned>(std::stoi(time.substr(2, 2)));
        t.tm_sec = static_cast<unsigned>(std::stoi(time.substr(4, 2)));
    }
    return t;
}

tm_zip now_zip_time() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char day[16], time[16];
    std::strftime(day, sizeof day, "%Y%m%d", &local);
    std::strftime(time, sizeof time, "%H%M%S", &local);
    return zip_time(day, time);
}

// minizip writes through the stream we opened (the file mkstemp made),
// never by reopening a name.
voidpf open_given_stream(voidpf opaque, const void *, int) { return opaque; }

}  // namespace

bool is_export_date(const std::string &text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9') return false;
    const int month = std::stoi(text.substr(5, 2)), day = std::stoi(text.substr(8, 2));
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

std::size_t export_documents(const fs::path &root, const std::string &from, const std::string &to,
                             const fs::path &output) {
    std::set<std::string> cancelled;       // sale keys with a cancellation anywhere in the archive
    std::map<std::string, Listed> chosen;  // by name in the zip, for a stable order
    try {
        walk_files(root, [&](const std::string &relative, const fs::path &full) {
            const std::optional<DocumentName> name = parse_document_file_name(full.filename().string());
            if (!name) return;
            const std::optional<std::string> bytes = read_regular_file(full);
            if (!bytes) fail("não foi possível ler " + full.string());
            const std::optional<DocumentFacts> f = read_facts(*bytes);
            if (!f) return;
            if (f->cancellation && !f->cancelled_key.empty()) cancelled.insert("CFe" + f->cancelled_key);
            if (f->date.size() != 8) return;
            Listed l{full,
                     "CFe" + name->key,
                     name->cancellation,
                     f->date.substr(0, 4) + "-" + f->date.substr(4, 2) + "-" + f->date.substr(6, 2),
                     f->date,
                     f->time,
                     f->total};
            if (l.date >= from && l.date <= to) chosen.emplace(relative, std::move(l));
        });
    } catch (const std::system_error &e) {
        throw std::runtime_error(std::string("não foi possível ler o arquivo de CF-e: ") + e.what());
    }

    std::string index = "chave,data,total,cancelado,documento\n";
    for (const auto &[entry, l] : chosen)
        index += l.key + "," + l.date + "," + l.total + "," +
                 (l.cancellation           ? ""
                  : cancelled.count(l.key) ? "sim"
                                           : "nao") +
                 "," + (l.cancellation ? "cancelamento" : "venda") + "\n";

    std::optional<AtomicWriter> out;
    try {
        out.emplace(output);
    } catch (const std::system_error &e) {
        throw std::runtime_error(std::string("não foi possível criar o zip: ") + e.what());
    }
    const std::string &temporary = out->temporary();
    // minizip closes its stream; the writer keeps its own descriptor for the sync.
    const int stream_fd = ::dup(out->descriptor());
    FILE *stream = stream_fd >= 0 ? ::fdopen(stream_fd, "wb") : nullptr;
    if (!stream) {
        if (stream_fd >= 0) ::close(stream_fd);
        fail("não foi possível abrir " + temporary);
    }
    zlib_filefunc64_def io;
    fill_fopen64_filefunc(&io);
    io.zopen64_file = open_given_stream;
    io.opaque = stream;
    zipFile zip = zipOpen2_64(temporary.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
    if (!zip) {
        std::fclose(stream);
        throw std::runtime_error("não foi possível criar o zip " + temporary);
    }
    auto add = [&](const std::string &name, const std::string &content, const tm_zip &when) {
        zip_fileinfo info{};
        info.tmz_date = when;
        bool ok = zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                        Z_DEFAULT_COMPRESSION, 0) == ZIP_OK;
        ok = ok && zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())) == ZIP_OK;
        ok = zipCloseFileInZip(zip) == ZIP_OK && ok;
        if (!ok) {
            zipClose(zip, nullptr);
            throw std::runtime_error("não foi possível gravar " + name + " em " + temporary);
        }
    };
    add("indice.csv", index, now_zip_time());
    for (const auto &[entry, l] : chosen) {
        const std::optional<std::string> bytes = read_regular_file(l.path);
        if (!bytes) {
            zipClose(zip, nullptr);
            throw std::runtime_error("não foi possível ler " + l.path.string() + ": " + std::strerror(errno));
        }
        add(entry, *bytes, zip_time(l.day, l.time));
    }
    if (zipClose(zip, nullptr) != ZIP_OK) throw std::runtime_error("não foi possível fechar " + temporary);
    try {
        out->commit();
    } catch (const std::system_error &e) {
        throw std::runtime_error(std::string("não foi possível gravar o zip: ") + e.what());
    }
    return chosen.size();
}

}  // namespace ziduve::archive
