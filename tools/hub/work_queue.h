// The queue of a writer whose own thread takes its items out in batches
// (journal_writer.h, archive_writer.h): the items, what the thread waits
// on, and its start and stop. The writer's loop holds `mutex` while it
// looks at `queue` and `stopping` (and the writer's own state that goes
// with them), waits on `wake`, and returns once stopping and done.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace ziduve::hub {

template <class Item>
struct WorkQueue {
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Item> queue;
    bool stopping = false;
    std::thread thread;

    // Runs the writer's loop on the thread; once, when the writer is made.
    template <class Loop>
    void start(Loop loop) {
        thread = std::thread(std::move(loop));
    }

    // Queues the item and wakes the loop.
    void push(Item item) {
        std::lock_guard lock(mutex);
        queue.push_back(std::move(item));
        wake.notify_one();
    }

    // Tells the loop to finish what is queued and end, and waits for it.
    // Again after that: nothing.
    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            wake.notify_all();
        }
        if (thread.joinable()) thread.join();
    }
};

}  // namespace ziduve::hub
