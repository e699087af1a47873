/*
 * Commits finished replies on one thread: submit queues a reply with its callback, work swaps the
 * whole queue out, and commit journals that batch, hands its documents to the archive and then
 * runs the callbacks. A failed commit, prune or checkpoint is logged and the thread goes on.
 */
#include "journal_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "device_line.h"

namespace ziduve::hub {

namespace {

void log_error(const std::exception &e) { std::fprintf(stderr, "%s ziduve-hub: %s\n", utc_now().c_str(), e.what()); }

}  // namespace

JournalWriter::JournalWriter(Journal &journal, ArchiveWriter *archive) : journal_(journal), archive_(archive) {
    if (const char *hold = std::getenv("ZIDUVE_HUB_TESTE_PARAR_ANTES_DO_COMMIT")) hold_before_commit_ = hold;
    work_.start([this] { work(); });
}

JournalWriter::~JournalWriter() { stop(); }

void JournalWriter::submit(FinishedCall call, std::function<void()> committed) {
    work_.push({std::move(call), std::move(committed)});
}

void JournalWriter::stop() { work_.stop(); }

void JournalWriter::work() {
    try {
        journal_.prune();
    } catch (const std::exception &e) {
        log_error(e);
    }
    std::unique_lock lock(work_.mutex);
    for (;;) {
        work_.wake.wait(lock, [&] { return work_.stopping || !work_.queue.empty(); });
        if (work_.queue.empty()) return;  // stopping, and all committed
        std::deque<Item> batch;
        // Swapping under the lock and committing outside it lets submit queue more replies while
        // this batch syncs; those form the next batch.
        batch.swap(work_.queue);
        lock.unlock();
        commit(batch);
        lock.lock();
    }
}

void JournalWriter::commit(std::deque<Item> &batch) {
    if (!hold_before_commit_.empty()) {
        const int fd = ::open(hold_before_commit_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
        for (;;) ::pause();
    }
    std::vector<FinishedCall> calls;
    calls.reserve(batch.size());
    for (Item &item : batch) calls.push_back(std::move(item.call));
    bool journaled = true;
    try {
        journal_.commit_replies(calls);
    } catch (const std::exception &e) {
        // The device has acted; the replies still go to their callers.
        log_error(e);
        journaled = false;
    }
    // A document whose commit failed still goes to the archive, under id 0 instead of its row id.
    // The text is moved out, so c.reply must not be read after this.
    for (FinishedCall &c : calls)
        if (archive_ != nullptr && c.archive_pending) archive_->add(journaled ? c.id : 0, std::move(c.reply));
    for (Item &item : batch) item.committed();
    // Between batches, off the device's path.
    try {
        journal_.checkpoint_if_due();
        calls_since_prune_ += calls.size();
        // Whole batches are counted, so the sum can pass 1000: 990 and a batch of 25 make 1015,
        // which starts again from 0.
        if (calls_since_prune_ >= 1000) {
            calls_since_prune_ = 0;
            journal_.prune();
        }
    } catch (const std::exception &e) {
        log_error(e);
    }
}

}  // namespace ziduve::hub
