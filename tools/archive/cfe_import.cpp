/*
 * Takes each origin down to single documents and files them by what their XML says, not by the
 * name they came with. Folders are walked, zips are opened entry by entry, and both end in the
 * same document step, which picks the target path and compares it with what is already there.
 * Outcomes are gathered in one shared report, so a bad file or entry does not stop the others. An
 * existing document is not overwritten: one with the same key but other bytes is written beside
 * it.
 */
#include "cfe_import.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "cfe_document.h"
#include "cfe_layout.h"
#include "manifest.h"
#include "zip_file.h"

namespace ziduve::archive {

namespace fs = std::filesystem;

namespace {

// No CF-e comes near this; a bigger entry is no document (nor a zip bomb's
// way to fill memory).
constexpr std::size_t MAX_DOCUMENT = 16u << 20;

bool ends_with(const std::string &text, std::string_view end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// stay as they are.
std::string lower(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Keeps a reference to the report, which must outlive it.
class Importer {
public:
    Importer(const fs::path &archive, ImportReport &report) : archive_(archive), report_(report) {}

    void origin(const fs::path &path) {
        std::error_code ec;
        // status() follows links, so an origin that is itself a link to a folder is walked, unlike
        // links found inside a folder.
        const fs::file_status status = fs::status(path, ec);
        if (ec || !fs::exists(status)) {
            report_.errors.push_back(utf8_of(path) + ": " + (ec ? ec.message() : std::strerror(ENOENT)));
            return;
        }
        if (fs::is_directory(status)) {
            // A folder that cannot be listed ends the walk of this origin only; documents filed
            // before that point stay filed and counted.
            try {
                walk_files(
                    path, [&](const std::string &, const fs::path &full) { file(full); },
                    [&](const std::string &relative) {
                        report_.not_cfe.push_back(utf8_of(path / path_from_utf8(relative)) +
                                                  ": não é um arquivo comum (ligação ou outro tipo); não seguido");
                    });
            } catch (const std::system_error &e) {
                report_.errors.push_back(utf8_of(path) + ": " + e.what());
            }
        } else file(path);
    }

private:
    void file(const fs::path &path) {
        // The name alone decides, in either case: "LOTE.ZIP" is opened as a zip.
        if (ends_with(lower(utf8_of(path.filename())), ".zip")) return zip(path);
        const std::optional<std::string> bytes = read_regular_file(path);
        if (!bytes) {
            report_.errors.push_back(utf8_of(path) + ": " + std::strerror(errno));
            return;
        }
        document(utf8_of(path), *bytes);
    }

    void zip(const fs::path &path) {
        if (!zips_supported()) {
            report_.errors.push_back(utf8_of(path) +
                                     ": arquivos zip não são lidos neste sistema; descompacte-o (no Explorador de "
                                     "Arquivos: botão direito, Extrair Tudo) e importe a pasta");
            return;
        }
        // Entries go straight to document(), not file(), so a zip inside a zip is not opened. The
        // limit is 16u << 20, or 16,777,216 bytes for one entry.
        const bool read = read_zip(
            path, MAX_DOCUMENT, [&](const std::string &name, ZipEntryRead outcome, const std::string &bytes) {
                const std::string origin = utf8_of(path) + ":" + name;
                switch (outcome) {
                case ZipEntryRead::Read: document(origin, bytes); return;
                case ZipEntryRead::TooBig: report_.not_cfe.push_back(origin + ": grande demais para um CF-e"); return;
                case ZipEntryRead::Unreadable:
                    report_.errors.push_back(origin + ": não pôde ser lido (cifrado ou corrompido)");
                    return;
                case ZipEntryRead::Damaged:
                    report_.errors.push_back(origin + ": não pôde ser lido (corrompido)");
                    return;
                }
            });
        if (!read) report_.not_cfe.push_back(utf8_of(path) + ": não é um zip legível");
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
        // The first six digits of the date become folder names, so anything but eight digits is
        // turned away before a path is made.
        if (f->key.empty() || !all_digits(f->date, 8)) {
            report_.not_cfe.push_back(origin + ": CF-e sem chave (Id de infCFe) ou sem data de emissão (dEmi)");
            return;
        }
        // For the date 20240315 the target lies in 2024/03 under the archive.
        const fs::path target = document_path(archive_, f->key, f->cancellation, f->date.substr(0, 6));
        switch (holds(target, bytes, origin)) {
        case There::Nothing:
            if (write(target, bytes, origin)) ++report_.imported;
            return;
        case There::Same: ++report_.already_present; return;
        // holds() has already recorded the error.
        case There::Unreadable: return;
        case There::Other: break;
        }
        // Never over the original: the newcomer goes beside it, by a name
        // that its own content gives (the same newcomer again is no new file).
        const fs::path beside = target.parent_path() / conflict_file_name(f->key, f->cancellation, bytes);
        // The name beside comes from the content's hash, so finding the same bytes there means
        // this newcomer was filed by an earlier import. It is still reported as a conflict, but
        // nothing is written.
        const There again = holds(beside, bytes, origin);
        if (again == There::Nothing && !write(beside, bytes, origin)) return;
        if (again == There::Nothing || again == There::Same) {
            // Given relative to the archive, in UTF-8 and with '/' on Windows too.
            const std::u8string relative = fs::relative(beside, archive_).generic_u8string();
            report_.conflicts.push_back(origin + ": " + std::string(relative.begin(), relative.end()));
        }
    }

    enum class There { Nothing, Same, Other, Unreadable };
    // Compares whole contents, not sizes or times. When the file there cannot be read it records
    // the error itself, and the caller must then write nothing, since it cannot tell whether the
    // two differ.
    There holds(const fs::path &path, const std::string &bytes, const std::string &origin) {
        std::error_code ec;
        // symlink_status() does not follow links, so even a link that leads nowhere counts as
        // something in the way and is not replaced.
        if (!fs::exists(fs::symlink_status(path, ec))) return There::Nothing;
        const std::optional<std::string> there = read_regular_file(path);
        if (!there) {
            report_.errors.push_back(origin + ": " + utf8_of(path) + " existe mas não pôde ser lido (" +
                                     std::strerror(errno) + "); nada foi gravado");
            return There::Unreadable;
        }
        return *there == bytes ? There::Same : There::Other;
    }

    // Turns a failed write into a line of the report, so that the import goes on. False means the
    // error is already recorded.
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

// Depends only on key, kind and content, so the same newcomer gets the same name each time. The
// name does not pass parse_document_file_name: a sale's has 3 + 44 + 10 + 12 + 4 = 73 characters
// where 51 are asked. An export therefore passes over conflicting copies.
std::string conflict_file_name(const std::string &key, bool cancellation, const std::string &content) {
    return std::string(cancellation ? "CFeCanc" : "CFe") + key + ".conflito-" + sha256_hex(content).substr(0, 12) +
           ".xml";
}

ImportReport import_documents(const std::vector<fs::path> &origins, const fs::path &archive) {
    ImportReport report;
    Importer importer(archive, report);
    // Order matters when two origins hold the same key with other bytes: the first one filed gets
    // the plain name, the later one the conflict name.
    for (const fs::path &origin : origins) importer.origin(origin);
    return report;
}

}  // namespace ziduve::archive
