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
    thread_ = std::thread([this] { work(); });
}

JournalWriter::~JournalWriter() { stop(); }

void JournalWriter::submit(FinishedCall call, std::function<void()> committed) {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(call), std::move(committed)});
    wake_.notify_one();
}

void JournalWriter::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

void JournalWriter::work() {
    try {
        journal_.prune();
    } catch (const std::exception &e) {
        log_error(e);
    }
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and all committed
        std::deque<Item> batch;
        batch.swap(queue_);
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
    for (FinishedCall &c : calls)
        if (archive_ != nullptr && c.archive_pending) archive_->add(journaled ? c.id : 0, std::move(c.reply));
    for (Item &item : batch) item.committed();
    // Between batches, off the device's path.
    try {
        journal_.checkpoint_if_due();
        calls_since_prune_ += calls.size();
        if (calls_since_prune_ >= 1000) {
            calls_since_prune_ = 0;
            journal_.prune();
        }
    } catch (const std::exception &e) {
        log_error(e);
    }
}

}  // namespace ziduve::hub
