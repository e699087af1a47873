// The requests the emulated device has received, oldest first, and the
// count of frames it dropped for a bad checksum: written by the emulator's
// thread, read and waited on from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "emulator.h"

namespace ziduve::emu {

class RequestLog {
public:
    void add(Request request);  // wakes those waiting
    void set_bad_frames(std::size_t count);

    std::vector<Request> all() const;
    std::size_t count() const;
    // Waits until `count` requests have come in; returns the count-th (the
    // first is 1), or nullopt on timeout.
    std::optional<Request> wait_for(std::size_t count, std::chrono::milliseconds timeout) const;
    void clear();  // the requests; the bad frames stay counted
    std::size_t bad_frames() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable added_;
    std::vector<Request> requests_;
    std::size_t bad_frames_ = 0;
};

}  // namespace ziduve::emu
