/*
 * Checks an archive in two stages. The calling thread walks the folder alongside the manifest and
 * queues batches of files; worker threads read them, check each document and gather problems,
 * monthly totals and one series per device under a shared lock. Once the workers are joined, the
 * checks that need the whole archive run on the calling thread: repeated numbers, cancellations
 * against their sales, and gaps. The problems are sorted at the end, because the workers finish in
 * no fixed order.
 */
#include "cfe_verify.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>

#include "cfe_document.h"
#include "cfe_layout.h"
#include "manifest.h"
#include "threads.h"

namespace ziduve::archive {

namespace fs = std::filesystem;

namespace {

constexpr long SERIES_SIZE = 1'000'000;  // nCFe has six digits

std::string six(long n) {
    char text[16];
    std::snprintf(text, sizeof text, "%06ld", n);
    return text;
}

// A 32-bit fingerprint of a key, never 0 (0 marks an empty slot).
std::uint32_t fingerprint(std::string_view key) {
    // The FNV-1a hash, four bytes in place of a key's 44. The cast keeps a char above 127 from
    // being sign-extended before the xor.
    std::uint32_t h = 2166136261u;
    for (const char c : key) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h ? h : 1;
}

// One device's series: a slot per nCFe, so that its memory is fixed
// however many documents the archive holds.
struct Series {
    // The nCFe itself is the index, 0 to 999999, so a number must have at most six digits. The
    // three vectors take 1 + 4 + 1 bytes a slot, about 6 MB per device.
    std::vector<std::uint8_t> seen = std::vector<std::uint8_t>(SERIES_SIZE, 0);
    std::vector<std::uint32_t> sale = std::vector<std::uint32_t>(SERIES_SIZE, 0);  // a sale's key fingerprint
    std::vector<std::uint8_t> cancelled = std::vector<std::uint8_t>(SERIES_SIZE, 0);
    DeviceSummary summary;
};

// A cancellation, kept until every sale is known.
struct Cancellation {
    // `key`, `serial` and `number` are the cancellation's own; `target` is the key of the sale it
    // cancels, empty when the document gives none.
    std::string path, key, serial, target;
    long number = -1;
};

// One file on its way from the walk to a worker. The hash travels with it because the manifest is
// read in step with the walk, on the producer's thread alone.
struct Job {
    std::string relative;
    fs::path full;
    std::optional<std::string> expected_hash;  // the manifest's; unset when it does not list the file
};

// Serves one run: run() moves the report out, and done_ stays true once set.
class Verifier {
public:
    Verifier(const fs::path &folder, const VerifyOptions &options) : folder_(folder), options_(options) {}

    VerifyReport run() {
        // With the error code passed in, a folder that cannot be examined counts as no folder and
        // gets the message below instead of a filesystem exception.
        std::error_code ec;
        if (!fs::is_directory(folder_, ec))
            throw std::runtime_error(utf8_of(folder_) + " não é uma pasta que se possa ler");
        const unsigned threads = options_.threads ? options_.threads : Thread::processors();
        // Built here: a bad --ac file fails before any work.
        std::vector<std::unique_ptr<DocumentChecker>> checkers;
        // One checker per thread, so that no two workers share one. They are declared before the
        // threads and outlive them, since the workers hold references into this vector until they
        // are joined.
        for (unsigned i = 0; i < threads; ++i)
            checkers.push_back(std::make_unique<DocumentChecker>(options_.trust_anchors));
        report_.chain_checked = !options_.trust_anchors.empty();
        report_.signatures_checkable = DocumentChecker::checks_signatures();

        std::vector<Thread> workers;
        for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this, &checkers, i] { work(*checkers[i]); });
        try {
            produce();
        } catch (...) {
            // Workers asleep on an empty queue wake for good only when done_ is set, so the joins
            // would never return without this call. What is already queued is still checked before
            // the exception goes on.
            finish_queue();
            for (Thread &t : workers) t.join();
            throw;
        }
        finish_queue();
        for (Thread &t : workers) t.join();
        // The map is ordered by month and then serial, and so are the rows of the report. No lock
        // is needed from here on, as the workers have ended.
        for (auto &[at, m] : months_) {
            m.month = at.first;
            m.serial = at.second;
            report_.months.push_back(m);
        }
        // check_series fills report_.devices itself, so the summaries are copied here only when it
        // does not run.
        if (options_.check_series) check_series();
        else
            for (auto &[serial, s] : series_) report_.devices.push_back(s->summary);
        std::sort(report_.unchecked_signatures.begin(), report_.unchecked_signatures.end());
        // Gives the same archive the same list whatever the threads' timing. false sorts before
        // true, so problems without a path, such as gaps, come last. The sort is stable, which
        // keeps several findings of one kind in one document in the order its worker added them.
        std::stable_sort(report_.problems.begin(), report_.problems.end(), [](const Problem &a, const Problem &b) {
            return std::make_tuple(a.path.empty(), a.path, a.serial, a.number, static_cast<int>(a.kind)) <
                   std::make_tuple(b.path.empty(), b.path, b.serial, b.number, static_cast<int>(b.kind));
        });
        return std::move(report_);
    }

private:
    // The walk, in path order, alongside the manifest in the same order.
    void produce() {
        // A manifest sorted by path (as written here) is followed alongside
        // the walk; one sorted otherwise is read into a table first.
        bool ordered = true;
        {
            ManifestReader scan(folder_ / MANIFEST_NAME);
            std::string previous;
            for (std::optional<ManifestLine> l = scan.next(); l && ordered; l = scan.next()) {
                // The order must be strictly rising, so a path listed twice also counts as
                // unordered. The table built below keeps the first hash of such a path, as emplace
                // does not replace an entry.
                ordered = previous.empty() || previous < l->path;
                previous = l->path;
            }
        }
        ManifestReader manifest(folder_ / MANIFEST_NAME);
        // Set before the first push. Workers read it without results_lock_, and see the final
        // value because they get their jobs through the queue's lock.
        report_.manifest_found = manifest.found();
        std::map<std::string, std::string> unordered;
        std::optional<ManifestLine> line = manifest.next();
        if (!ordered)
            for (; line; line = manifest.next()) unordered.emplace(line->path, line->hash);
        // Finds the manifest's hash for a file, nullopt when it has none. With an ordered manifest
        // this is a merge holding one line at a time, and it works only if called with rising
        // paths, as walk_files delivers them. With a table, each match is erased, so that what is
        // left at the end are the files no longer there.
        auto expected_for = [&](const std::string &relative) -> std::optional<std::string> {
            if (!manifest.found()) return std::nullopt;
            if (!ordered) {
                const auto it = unordered.find(relative);
                if (it == unordered.end()) return std::nullopt;
                std::string hash = it->second;
                unordered.erase(it);
                return hash;
            }
            // With a and c in the manifest and b and c in the folder, the call for b reports a as
            // removed and stops at c, which is not b, so b has no hash; the call for c then
            // matches.
            while (line && line->path < relative) {
                removed(line->path);
                line = manifest.next();
            }
            if (line && line->path == relative) {
                std::string hash = line->hash;
                line = manifest.next();
                return hash;
            }
            return std::nullopt;
        };
        // A folder that cannot be read ends the walk but not the verification: it becomes a
        // problem in the report, and the files queued so far are still checked.
        try {
            walk_files(
                folder_,
                [&](const std::string &relative, const fs::path &full) {
                    // The manifest in the root does not list itself, so it would be reported as
                    // added. A file of the same name in a subfolder is checked like the others.
                    if (relative == MANIFEST_NAME) return;
                    push(Job{relative, full, expected_for(relative)});
                },
                [&](const std::string &relative) {
                    add({ProblemKind::Unreadable,
                         relative,
                         {},
                         {},
                         -1,
                         -1,
                         relative + ": não é um arquivo comum (ligação ou outro tipo); não foi lido"});
                });
        } catch (const std::system_error &e) {
            add({ProblemKind::Unreadable,
                 {},
                 {},
                 {},
                 -1,
                 -1,
                 std::string(e.what()) + "; a verificação ficou incompleta"});
        }
        if (manifest.found()) {
            // Lines beyond the last file walked were never passed over by expected_for, so they
            // are reported here. This also brings the reader to its end before its count of
            // malformed lines is asked for.
            for (; line; line = manifest.next()) removed(line->path);
            for (const auto &[path, hash] : unordered) removed(path);
            if (manifest.malformed() > 0)
                add({ProblemKind::ManifestChanged,
                     MANIFEST_NAME,
                     {},
                     {},
                     -1,
                     -1,
                     std::string(MANIFEST_NAME) + ": " + std::to_string(manifest.malformed()) +
                         " linha(s) ilegível(is); grave o manifesto de novo depois de verificar o arquivo"});
        }
    }

    void removed(const std::string &path) {
        add({ProblemKind::ManifestRemoved,
             path,
             {},
             {},
             -1,
             -1,
             path + ": consta do manifesto " + MANIFEST_NAME + " mas não está mais na pasta (removido)"});
    }

    // Jobs travel in batches: one hand-over per document would keep the
    // threads waking each other more than working.
    void push(Job job) {
        batch_.push_back(std::move(job));
        if (batch_.size() >= BATCH) hand_over();
    }

    void hand_over() {
        // finish_queue calls this whatever the batch holds, and an empty one would only wake a
        // worker for nothing.
        if (batch_.empty()) return;
        std::unique_lock<Monitor> lock(queue_lock_);
        // Holds the walk back while the workers are behind. At most 64 * 32 = 2048 jobs wait in
        // the queue, and they hold paths and hashes, not contents.
        queue_lock_.wait(lock, ROOM, [&] { return queue_.size() < QUEUE_LIMIT; });
        queue_.push_back(std::move(batch_));
        // A moved-from vector has no guaranteed content; clear() makes it surely empty for the
        // next batch.
        batch_.clear();
        queue_lock_.notify_one(READY);
    }

    // The last, partly filled batch must be queued before done_ is set, or the workers could all
    // leave before it arrives. All of them are woken, since each has to see done_ for itself.
    void finish_queue() {
        hand_over();
        std::lock_guard<Monitor> lock(queue_lock_);
        done_ = true;
        queue_lock_.notify_all(READY);
    }

    std::optional<std::vector<Job>> pop() {
        std::unique_lock<Monitor> lock(queue_lock_);
        queue_lock_.wait(lock, READY, [&] { return done_ || !queue_.empty(); });
        // Empty after the wait means done_ is set, so a worker leaves only when nothing is queued
        // and nothing more will come.
        if (queue_.empty()) return std::nullopt;
        std::vector<Job> jobs = std::move(queue_.front());
        queue_.pop_front();
        queue_lock_.notify_one(ROOM);
        return jobs;
    }

    void work(DocumentChecker &checker) {
        while (std::optional<std::vector<Job>> jobs = pop())
            for (const Job &job : *jobs) check_file(checker, job);
    }

    // Runs on a worker. A file that cannot be read, or an .xml that is malformed or no CF-e, ends
    // here with its problem and enters no total. A document with a bad signature, key, name or
    // folder is still recorded, so its number does not also show up as a gap.
    void check_file(DocumentChecker &checker, const Job &job) {
        const std::optional<std::string> content = read_regular_file(job.full);
        if (!content) {
            add({ProblemKind::Unreadable,
                 job.relative,
                 {},
                 {},
                 -1,
                 -1,
                 job.relative + ": não pôde ser lido (" + std::strerror(errno) + ")"});
            return;
        }
        // Done before the extension is looked at, so the manifest covers files that are not
        // documents too.
        if (report_.manifest_found) {
            if (!job.expected_hash)
                add({ProblemKind::ManifestAdded,
                     job.relative,
                     {},
                     {},
                     -1,
                     -1,
                     job.relative + ": não consta do manifesto " + MANIFEST_NAME + " (acrescentado depois dele)"});
            else if (sha256_hex(*content) != *job.expected_hash)
                add({ProblemKind::ManifestChanged,
                     job.relative,
                     {},
                     {},
                     -1,
                     -1,
                     job.relative + ": o conteúdo mudou desde o manifesto " + MANIFEST_NAME + " (SHA-256 diferente)"});
        }
        // For a file in the root rfind gives npos, and npos + 1 wraps to 0, so the whole path is
        // the name.
        const std::string name = job.relative.substr(job.relative.rfind('/') + 1);
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".xml") != 0) return;  // not a document
        const DocumentCheck c = checker.check(*content);
        if (!c.xml_error.empty()) {
            add({ProblemKind::MalformedXml,
                 job.relative,
                 {},
                 {},
                 -1,
                 -1,
                 job.relative + ": XML malformado: " + c.xml_error});
            return;
        }
        if (!c.facts) {
            add({ProblemKind::MalformedXml,
                 job.relative,
                 {},
                 {},
                 -1,
                 -1,
                 job.relative + ": não é um CF-e (a raiz não é CFe nem CFeCanc)"});
            return;
        }
        const DocumentFacts &f = *c.facts;
        const std::string who = job.relative + ": chave " + (f.key.empty() ? f.id : f.key) + ", nCFe " +
                                (f.number_text.empty() ? "?" : f.number_text) + ": ";
        // Counts this document's problems, so that the note on an unchecked signature says the
        // rest is in order only when it is.
        std::size_t found = 0;
        auto problem = [&](ProblemKind kind, const std::string &what) {
            ++found;
            add({kind, job.relative, f.key, f.serial, f.number, -1, who + what});
        };
        if (c.signature == Signature::Invalid || c.signature == Signature::Untrusted)
            problem(c.signature == Signature::Untrusted ? ProblemKind::UntrustedChain : ProblemKind::BadSignature,
                    c.signature_error);
        for (const std::string &what : key_problems(f)) problem(ProblemKind::BadKey, what);
        const std::optional<DocumentName> named = parse_document_file_name(name);
        // The content decides and the name has to agree with it. The folder is compared only when
        // the name is right, so a document gets one WrongName at most. For "2026/01/" plus the
        // name, cutting the name and its slash leaves "2026/01"; the min keeps the length at 0 for
        // a file in the root.
        if (!named || named->key != f.key || named->cancellation != f.cancellation)
            problem(ProblemKind::WrongName,
                    "o nome do arquivo deveria ser " + document_file_name(f.key, f.cancellation));
        else if (f.date.size() == 8 &&
                 job.relative.substr(0, job.relative.size() - std::min(job.relative.size(), name.size() + 1)) !=
                     f.date.substr(0, 4) + "/" + f.date.substr(4, 2))
            problem(ProblemKind::WrongName,
                    "deveria estar na pasta " + f.date.substr(0, 4) + "/" + f.date.substr(4, 2) + " (data de emissão)");
        if (c.signature == Signature::NotChecked)
            unchecked(who + (found == 0 ? "XML, chave, nome e pasta conferem; " : "") + c.signature_error);
        record(job.relative, f);
    }

    void unchecked(std::string text) {
        std::lock_guard<Monitor> lock(results_lock_);
        report_.unchecked_signatures.push_back(std::move(text));
    }

    void record(const std::string &path, const DocumentFacts &f) {
        std::lock_guard<Monitor> lock(results_lock_);
        ++report_.documents;
        // A date of eight characters is taken as AAAAMMDD: "20260104" goes under "2026-01".
        // Without one the document still counts in the total and in its series, but in no month.
        if (f.date.size() == 8) {
            MonthSummary &m = months_[{f.date.substr(0, 4) + "-" + f.date.substr(4, 2), f.serial}];
            ++(f.cancellation ? m.cancellations : m.sales);
            (f.cancellation ? m.cancellations_cents : m.sales_cents) += value_cents(f.total);
        }
        // Without a serial there is no series to file it in, and slot 0 stays unused because
        // numbering starts at 1.
        if (f.serial.empty() || f.number < 1) return;
        std::unique_ptr<Series> &s = series_[f.serial];
        if (!s) {
            s = std::make_unique<Series>();
            s->summary.serial = f.serial;
            // The first number met is the starting point, so that the min below compares real
            // numbers only.
            s->summary.lowest = f.number;
        }
        DeviceSummary &d = s->summary;
        d.lowest = std::min(d.lowest, f.number);
        d.highest = std::max(d.highest, f.number);
        ++(f.cancellation ? d.cancellations : d.sales);
        // Named after the walk, all of a number's documents together and in
        // path order, whatever thread met them first.
        if (s->seen[f.number]++ > 0) repeated_.insert({f.serial, f.number});
        // The 256th document of a number wraps the byte from 255 to 0; putting it back to 255
        // keeps the slot from looking like a gap. name_repeats reads 255 as "many".
        if (s->seen[f.number] == 0) s->seen[f.number] = 255;  // saturates
        // A cancellation takes up a number of its own in `seen` but leaves `sale` alone, so a slot
        // holding only cancellations keeps 0 there, which no fingerprint equals.
        if (f.cancellation) cancellations_.push_back({path, f.key, f.serial, f.cancelled_key, f.number});
        else s->sale[f.number] = fingerprint(f.key);
    }

    // After the walk: repeats, every cancellation against its sale, gaps.
    void check_series() {
        name_repeats();
        // In path order, so that of two cancellations of one sale the later path is named.
        std::sort(cancellations_.begin(), cancellations_.end(),
                  [](const Cancellation &a, const Cancellation &b) { return a.path < b.path; });
        for (const Cancellation &c : cancellations_) {
            const std::string who = c.path + ": chave " + c.key + ", nCFe " + six(c.number) + ": ";
            if (c.target.empty()) {
                add({ProblemKind::CancellationAlone, c.path, c.key, c.serial, c.number, -1,
                     who + "chCanc não traz a chave da venda cancelada"});
                continue;
            }
            // Counting from 0, characters 22 to 30 of a key are the serial and 31 to 36 the nCFe,
            // so "000123" there is number 123. A target that is not empty must be a whole key of
            // digits, since substr and stol throw on less.
            const std::string serial = c.target.substr(22, 9);
            const long number = std::stol(c.target.substr(31, 6));
            const auto it = series_.find(serial);
            // A slot with no sale and a slot with a different sale end the same way: the key named
            // by the cancellation is not in the archive.
            if (it == series_.end() || it->second->sale[number] != fingerprint(c.target)) {
                add({ProblemKind::CancellationAlone, c.path, c.key, c.serial, c.number, -1,
                     who + "a venda cancelada (chave " + c.target + ", nCFe " + six(number) + ") não está no arquivo"});
                continue;
            }
            // The old value is tested, so the first cancellation of a sale passes and each later
            // one is reported. The line after it holds the counter at 255, or the 257th would pass
            // for a first.
            if (it->second->cancelled[number]++ > 0)
                add({ProblemKind::CancelledTwice, c.path, c.key, c.serial, c.number, -1,
                     who + "cancela de novo a venda de chave " + c.target + ", nCFe " + six(number) +
                         ", já cancelada por outro documento"});
            if (it->second->cancelled[number] == 0) it->second->cancelled[number] = 255;
        }
        for (auto &[serial, s] : series_) {
            const DeviceSummary &d = s->summary;
            // A device numbers its documents from 1: the archive must hold them from there.
            for (long n = 1; n <= d.highest; ++n) {
                // `seen` covers sales and cancellations alike. With 1, 2, 5 and 7 present, the
                // problems are 3 to 4 and 6. The highest number is always present, so a run of
                // missing ones ends before it.
                if (s->seen[n]) continue;
                long last = n;
                while (last + 1 <= d.highest && !s->seen[last + 1]) ++last;
                add({ProblemKind::Gap,
                     {},
                     {},
                     serial,
                     n,
                     last,
                     "SAT " + serial + ": " +
                         (last == n ? "falta o nCFe " + six(n)
                                    : "faltam os nCFe " + six(n) + " a " + six(last) + " (" +
                                          std::to_string(last - n + 1) + " documentos)") +
                         " na série (de 000001 até o último do arquivo, " + six(d.highest) + ")"});
                // The loop's own step then moves to the number after the gap, so each gap is
                // reported once.
                n = last;
            }
            report_.devices.push_back(d);
        }
    }

    // Each number held by more than one document, with the files that carry
    // it in their names (a walk of names only: the key holds serial and nCFe).
    void name_repeats() {
        // The series keep counts and no paths, so a second walk is needed to name the files; an
        // archive without repeats is spared it.
        if (repeated_.empty()) return;
        std::map<std::pair<std::string, long>, std::vector<std::pair<std::string, std::string>>> files;
        try {
            walk_files(folder_, [&](const std::string &relative, const fs::path &) {
                const std::string name = relative.substr(relative.rfind('/') + 1);
                // "CFeCanc" is tried first because such names begin with "CFe" too. The value is
                // the length to skip before the key, 0 for other names.
                const std::size_t prefix = name.rfind("CFeCanc", 0) == 0 ? 7 : name.rfind("CFe", 0) == 0 ? 3 : 0;
                if (prefix == 0 || name.size() < prefix + 44 || !all_digits(name.substr(prefix, 44), 44)) return;
                const std::string key = name.substr(prefix, 44);
                const auto at = repeated_.find({key.substr(22, 9), std::stol(key.substr(31, 6))});
                if (at != repeated_.end()) files[*at].push_back({relative, key});
            });
        } catch (const std::system_error &) {
            // The first walk has reported the folder it could not read.
        }
        // The count comes from the documents' contents and the list from file names, so the list
        // can be shorter; the message then says that others have names outside the pattern.
        for (const std::pair<std::string, long> &slot : repeated_) {
            const auto found = files.find(slot);
            // One side is a temporary, so the conditional makes a new vector either way, and the
            // const reference keeps it alive through the loop body.
            const auto &named = found == files.end() ? std::vector<std::pair<std::string, std::string>>()
                                                     : found->second;
            const int count = series_.at(slot.first)->seen[slot.second];
            std::string list;
            for (const auto &[path, key] : named) list += (list.empty() ? "" : "; ") + path + " (chave " + key + ")";
            if (static_cast<int>(named.size()) < count)
                list += (list.empty() ? "" : "; ") + std::string("e outro(s) com nome fora do padrão");
            // Carries the first file's path and key, which places the problem in that file's
            // month. With no file named, the path is empty and it sorts among the last.
            add({ProblemKind::Repeated, named.empty() ? std::string() : named.front().first,
                 named.empty() ? std::string() : named.front().second, slot.first, slot.second, -1,
                 "SAT " + slot.first + ": o nCFe " + six(slot.second) + " está em " +
                     (count == 255 ? std::string("muitos") : std::to_string(count)) +
                     " documentos (repetido): " + list});
        }
    }

    // Takes results_lock_ itself. record, which already holds that lock, adds no problem and only
    // notes the repeat in repeated_.
    void add(Problem p) {
        std::lock_guard<Monitor> lock(results_lock_);
        problems_locked(std::move(p));
    }
    void problems_locked(Problem p) { report_.problems.push_back(std::move(p)); }

    static constexpr std::size_t BATCH = 32;        // documents per hand-over
    static constexpr std::size_t QUEUE_LIMIT = 64;  // batches waiting: the memory in flight stays fixed
    const fs::path folder_;
    const VerifyOptions options_;
    // Tells the two kinds of waiting apart: workers wait for READY, the producer for ROOM, so a
    // notice meant for one side is not spent on the other.
    enum : unsigned { READY, ROOM };  // a batch waits; there is room for one
    Monitor queue_lock_{2};
    std::deque<std::vector<Job>> queue_;
    std::vector<Job> batch_;  // the producer's, being filled
    bool done_ = false;
    // Guards the gathered results below while workers run; the report's flags are the exception,
    // set before any job is queued.
    Monitor results_lock_;
    VerifyReport report_;
    std::map<std::string, std::unique_ptr<Series>> series_;
    std::vector<Cancellation> cancellations_;
    std::set<std::pair<std::string, long>> repeated_;  // (serial, nCFe) held more than once
    std::map<std::pair<std::string, std::string>, MonthSummary> months_;
};

}  // namespace

VerifyReport verify(const fs::path &folder, const VerifyOptions &options) { return Verifier(folder, options).run(); }

}  // namespace ziduve::archive
