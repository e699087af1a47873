#include "cfe_import.h"

#include <sys/stat.h>
#include <unzip.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "cfe_document.h"
#include "cfe_layout.h"
#include "manifest.h"

namespace ziduve::archive {

namespace fs = std::filesystem;

namespace {

// No CF-e comes near this; a bigger entry is no document (nor a zip bomb's
// way to fill memory).
constexpr std::size_t MAX_DOCUMENT = 16u << 20;

bool ends_with(const std::string &text, std::string_view end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string lower(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

class Importer {
public:
    Importer(const fs::path &archive, ImportReport &report) : archive_(archive), report_(report) {}

    void origin(const fs::path &path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            report_.errors.push_back(path.string() + ": " + std::strerror(errno));
            return;
        }
        if (S_ISDIR(st.st_mode)) {
            try {
                walk_files(
                    path, [&](const std::string &, const fs::path &full) { file(full); },
                    [&](const std::string &relative) {
                        report_.not_cfe.push_back((path / relative).string() +
                                                  ": não é um arquivo comum (ligação ou outro tipo); não seguido");
                    });
            } catch (const std::system_error &e) {
                report_.errors.push_back(path.string() + ": " + e.what());
            }
        } else file(path);
    }

private:
    void file(const fs::path &path) {
        if (ends_with(lower(path.filename().string()), ".zip")) return zip(path);
        const std::optional<std::string> bytes = read_regular_file(path);
        if (!bytes) {
            report_.errors.push_back(path.string() + ": " + std::strerror(errno));
            return;
        }
        document(path.string(), *bytes);
    }

    void zip(const fs::path &path) {
        unzFile z = unzOpen64(path.c_str());
        if (!z) {
            report_.not_cfe.push_back(path.string() + ": não é um zip legível");
            return;
        }
        for (int rc = unzGoToFirstFile(z); rc == UNZ_OK; rc = unzGoToNextFile(z)) {
            char name[1024];
            unz_file_info64 info{};
            if (unzGetCurrentFileInfo64(z, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) break;
            const std::string origin = path.string() + ":" + name;
            const std::string entry = name;
            if (entry.empty() || entry.back() == '/') continue;  // a folder
            if (info.uncompressed_size > MAX_DOCUMENT) {
                report_.not_cfe.push_back(origin + ": grande demais para um CF-e");
                continue;
            }
            if (unzOpenCurrentFile(z) != UNZ_OK) {
                report_.errors.push_back(origin + ": não pôde ser lido (cifrado ou corrompido)");
                continue;
            }
            std::string bytes;
            char buffer[65536];
            int n = 0;
            while ((n = unzReadCurrentFile(z, buffer, sizeof buffer)) > 0 && bytes.size() <= MAX_DOCUMENT)
                bytes.append(buffer, static_cast<std::size_t>(n));
            const bool ok = unzCloseCurrentFile(z) == UNZ_OK && n == 0;
            if (bytes.size() > MAX_DOCUMENT) report_.not_cfe.push_back(origin + ": grande demais para um CF-e");
            else if (!ok) report_.errors.push_back(origin + ": não pôde ser lido (corrompido)");
            else document(origin, bytes);
        }
        unzClose(z);
    }

    void document(const std::string &origin, const std::string &bytes) {
        const std::optional<DocumentFacts> f = read_facts(bytes);
        if (!f) {
            report_.not_cfe.push_back(origin + ": não é um CF-e (não é XML, ou a raiz não é CFe nem CFeCanc)");
            return;
        }
        if (f->test) {
            report_.not_cfe.push_back(origin + ": CF-e de teste (tpAmb 2), sem valor fiscal");
            return;
        }
        if (f->key.empty() || !all_digits(f->date, 8)) {
            report_.not_cfe.push_back(origin + ": CF-e sem chave (Id de infCFe) ou sem data de emissão (dEmi)");
            return;
        }
        const fs::path target = document_path(archive_, f->key, f->cancellation, f->date.substr(0, 6));
        switch (holds(target, bytes, origin)) {
        case There::Nothing:
            if (write(target, bytes, origin)) ++report_.imported;
            return;
        case There::Same: ++report_.already_present; return;
        case There::Unreadable: return;
        case There::Other: break;
        }
        // Never over the original: the newcomer goes beside it, by a name
        // that its own content gives (the same newcomer again is no new file).
        const fs::path beside = target.parent_path() / conflict_file_name(f->key, f->cancellation, bytes);
        const There again = holds(beside, bytes, origin);
        if (again == There::Nothing && !write(beside, bytes, origin)) return;
        if (again == There::Nothing || again == There::Same)
            report_.conflicts.push_back(origin + ": " + fs::relative(beside, archive_).generic_string());
    }

    enum class There { Nothing, Same, Other, Unreadable };
    There holds(const fs::path &path, const std::string &bytes, const std::string &origin) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return There::Nothing;
        const std::optional<std::string> there = read_regular_file(path);
        if (!there) {
            report_.errors.push_back(origin + ": " + path.string() + " existe mas não pôde ser lido (" +
                                     std::strerror(errno) + "); nada foi gravado");
            return There::Unreadable;
        }
        return *there == bytes ? There::Same : There::Other;
    }

    bool write(const fs::path &path, const std::string &bytes, const std::string &origin) {
        try {
            write_file_atomically(path, bytes);
            return true;
        } catch (const std::system_error &e) {
            report_.errors.push_back(origin + ": " + e.what());
            return false;
        }
    }

    const fs::path archive_;
    ImportReport &report_;
};

}  // namespace

std::string conflict_file_name(const std::string &key, bool cancellation, const std::string &content) {
    return std::string(cancellation ? "CFeCanc" : "CFe") + key + ".conflito-" + sha256_hex(content).substr(0, 12) +
           ".xml";
}

ImportReport import_documents(const std::vector<fs::path> &origins, const fs::path &archive) {
    ImportReport report;
    Importer importer(archive, report);
    for (const fs::path &origin : origins) importer.origin(origin);
    return report;
}

}  // namespace ziduve::archive
