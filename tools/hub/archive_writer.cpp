#include "archive_writer.h"

#include <cstdio>
#include <optional>

#include "device_line.h"

namespace ziduve::hub {

ArchiveWriter::ArchiveWriter(Journal &journal, const Archive &archive) : journal_(journal), archive_(archive) {
    work_.start([this] { work(); });
}

void ArchiveWriter::resume_pending() {
    std::vector<JournalEntry> pending = journal_.archive_pending();
    if (pending.empty()) return;
    std::fprintf(stderr, "%s ziduve-hub: %zu documento(s) fiscal(is) pendente(s) do arquivo de CF-e; gravando\n",
                 utc_now().c_str(), pending.size());
    std::lock_guard lock(work_.mutex);
    for (JournalEntry &e : pending)
        if (e.reply) work_.queue.push_back({e.id, std::move(*e.reply)});
    work_.wake.notify_one();
}

ArchiveWriter::~ArchiveWriter() { stop(); }

void ArchiveWriter::add(std::int64_t id, std::string reply) { work_.push({id, std::move(reply)}); }

void ArchiveWriter::stop() { work_.stop(); }

std::size_t ArchiveWriter::pending() const {
    std::lock_guard lock(work_.mutex);
    return work_.queue.size() + failed_.size() + in_hand_;
}

long long ArchiveWriter::failures() const {
    std::lock_guard lock(work_.mutex);
    return failures_;
}

void ArchiveWriter::work() {
    auto retry_due = std::chrono::steady_clock::now() + RETRY_EVERY;
    std::unique_lock lock(work_.mutex);
    for (;;) {
        work_.wake.wait_until(lock, retry_due, [&] { return work_.stopping || !work_.queue.empty(); });
        const bool due = std::chrono::steady_clock::now() >= retry_due;
        if (work_.queue.empty() && !(due && !failed_.empty())) {
            if (work_.stopping) return;
            if (due) retry_due = std::chrono::steady_clock::now() + RETRY_EVERY;
            continue;
        }
        // New documents take the failed ones along: space may be back.
        std::vector<Item> items(std::make_move_iterator(failed_.begin()), std::make_move_iterator(failed_.end()));
        failed_.clear();
        for (Item &item : work_.queue) items.push_back(std::move(item));
        work_.queue.clear();
        in_hand_ = items.size();
        lock.unlock();
        write(items);  // leaves the failed ones in items
        lock.lock();
        in_hand_ = 0;
        failures_ += static_cast<long long>(items.size());
        for (Item &item : items) failed_.push_back(std::move(item));
        if (due) retry_due = std::chrono::steady_clock::now() + RETRY_EVERY;
        if (work_.stopping && work_.queue.empty()) return;  // what failed stays pending in the journal
    }
}

void ArchiveWriter::write(std::vector<Item> &items) {
    std::vector<std::optional<FiscalDocument>> documents;
    std::vector<const FiscalDocument *> to_store;
    std::vector<std::size_t> place;  // items index of each stored document
    documents.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        documents.push_back(fiscal_document(items[i].reply));
        if (!documents.back()) continue;  // nothing to archive: settled as done
        to_store.push_back(&*documents.back());
        place.push_back(i);
    }
    const std::vector<std::error_code> outcome = archive_.store_all(to_store);
    std::vector<bool> failed(items.size(), false);
    for (std::size_t k = 0; k < outcome.size(); ++k)
        if (outcome[k]) {
            failed[place[k]] = true;
            std::fprintf(
                stderr,
                "%s ziduve-hub: documento fiscal não arquivado (%s: %s); o diário o guarda e o hub tenta de novo\n",
                utc_now().c_str(), archive_.path_of(*to_store[k]).c_str(), outcome[k].message().c_str());
        }
    std::vector<std::int64_t> done;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!failed[i] && items[i].id != 0) done.push_back(items[i].id);
    try {
        journal_.archived(done);
    } catch (const std::exception &e) {
        // The files are durable; the journal still calls them pending, and
        // the next start writes them again (the same content).
        std::fprintf(stderr, "%s ziduve-hub: %s\n", utc_now().c_str(), e.what());
    }
    std::vector<Item> kept;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (failed[i]) kept.push_back(std::move(items[i]));
    items = std::move(kept);
}

}  // namespace ziduve::hub
