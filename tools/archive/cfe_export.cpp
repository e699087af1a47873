/*
 * Makes one pass over the archive to choose the documents of the period, then writes the index and
 * the documents to a zip. The pass gathers two things: the documents whose date fits, and the keys
 * of sales that a cancellation names. The index can only be built when the pass has ended, since a
 * cancellation may be met after its sale. The zip goes through an AtomicWriter, so an exception
 * before commit leaves whatever stood at the output path untouched.
 */
#include "cfe_export.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "cfe_document.h"
#include "cfe_layout.h"
#include "zip_file.h"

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

// Throws a plain runtime_error, which the system_error handler around the walk does not catch, so
// the message goes out without a second prefix.
[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

bool is_export_date(const std::string &text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    // Digits are checked before std::stoi sees them, so it cannot throw here. The day is not
    // matched to the month: 2024-02-31 passes, and as a bound it simply sorts after 2024-02-29.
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
            if (!bytes) fail("não foi possível ler " + utf8_of(full));
            const std::optional<DocumentFacts> f = read_facts(*bytes);
            if (!f) return;
            // Noted before the date is looked at, so a cancellation outside the period still marks
            // its sale as "sim".
            if (f->cancellation && !f->cancelled_key.empty()) cancelled.insert("CFe" + f->cancelled_key);
            // The substr calls below need all eight characters: "20240315" becomes "2024-03-15".
            if (f->date.size() != 8) return;
            Listed l{full,
                     "CFe" + name->key,
                     name->cancellation,
                     f->date.substr(0, 4) + "-" + f->date.substr(4, 2) + "-" + f->date.substr(6, 2),
                     f->date,
                     f->time,
                     f->total};
            // Dates of this shape sort as text in calendar order, so plain string comparison is
            // enough.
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
    {
        ZipWriter zip(*out);
        zip.add("indice.csv", index);
        for (const auto &[entry, l] : chosen) {
            // The walk kept only the listed facts, so the bytes are read again. A file that has
            // gone since then ends the whole export, as the index already names it.
            const std::optional<std::string> bytes = read_regular_file(l.path);
            if (!bytes)
                throw std::runtime_error("não foi possível ler " + utf8_of(l.path) + ": " + std::strerror(errno));
            zip.add(entry, *bytes, l.day, l.time);
        }
        // The zip must be complete before commit() renames the file into place.
        zip.close();
    }
    try {
        out->commit();
    } catch (const std::system_error &e) {
        throw std::runtime_error(std::string("não foi possível gravar o zip: ") + e.what());
    }
    return chosen.size();
}

}  // namespace ziduve::archive
