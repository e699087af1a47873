// The archive's writer: a thread that writes the files of the fiscal
// documents that the journal holds as pending (archive.h), off the device's
// path, in batches, and tells the journal once each is durable. A document
// it could not write stays pending in the journal and is tried again with
// the next documents, every RETRY_EVERY, and at the next start.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "archive.h"
#include "journal.h"
#include "work_queue.h"

namespace ziduve::hub {

class ArchiveWriter {
public:
    static constexpr std::chrono::seconds RETRY_EVERY{30};

    // Starts the thread; nothing to write yet.
    ArchiveWriter(Journal &journal, const Archive &archive);
    // Takes up every document the journal holds as pending (a crash or a
    // failed write left them); once, at start, before add().
    void resume_pending();
    ~ArchiveWriter();
    ArchiveWriter(const ArchiveWriter &) = delete;
    ArchiveWriter &operator=(const ArchiveWriter &) = delete;

    // A reply whose document the journal holds as pending under row `id`
    // (0: a reply the journal could not keep, written all the same).
    void add(std::int64_t id, std::string reply);
    // Writes what is queued (one attempt), then ends the thread.
    void stop();

    // Documents not yet durable in the archive.
    std::size_t pending() const;
    // Documents whose write failed, since the start (each attempt counts).
    long long failures() const;

private:
    struct Item {
        std::int64_t id;
        std::string reply;
    };
    void work();
    void write(std::vector<Item> &items);

    Journal &journal_;
    const Archive &archive_;
    std::vector<Item> failed_;  // tried; retried with the next documents or when due
    std::size_t in_hand_ = 0;   // being written
    long long failures_ = 0;
    // Its queue: new, not yet tried; its mutex guards the three above too.
    WorkQueue<Item> work_;
};

}  // namespace ziduve::hub
