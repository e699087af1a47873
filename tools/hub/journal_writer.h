// The journal's writer: a thread that commits the replies the device thread
// hands it, all that have queued meanwhile in one transaction and one sync
// (group commit), and only then lets each reply go out. The device thread
// takes its next call at once. It also hands the fiscal documents it
// committed to the archive's writer, and prunes and checkpoints the journal
// between batches.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include "archive_writer.h"
#include "journal.h"
#include "work_queue.h"

namespace ziduve::hub {

class JournalWriter {
public:
    // With archive, every committed reply marked archive_pending goes to it.
    JournalWriter(Journal &journal, ArchiveWriter *archive);
    ~JournalWriter();
    JournalWriter(const JournalWriter &) = delete;
    JournalWriter &operator=(const JournalWriter &) = delete;

    // Queues the reply; `committed` runs on the writer's thread once the
    // reply is durable in the journal, or once committing it failed (the
    // device has acted: its reply still goes out).
    void submit(FinishedCall call, std::function<void()> committed);
    // Commits what is queued, then ends the thread.
    void stop();

private:
    struct Item {
        FinishedCall call;
        std::function<void()> committed;
    };
    void work();
    void commit(std::deque<Item> &batch);

    Journal &journal_;
    ArchiveWriter *archive_;
    // A test's hook: before its first commit the writer creates this file
    // and waits for good, so that a test can kill the hub between a reply
    // of the device and its commit (ZIDUVE_HUB_TESTE_PARAR_ANTES_DO_COMMIT).
    std::string hold_before_commit_;
    std::size_t calls_since_prune_ = 0;
    WorkQueue<Item> work_;
};

}  // namespace ziduve::hub
