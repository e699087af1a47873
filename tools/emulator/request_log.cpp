/*
 * Guards the request list and the bad-frame count with one mutex and hands out copies, so a
 * reader's result stays as it was when later requests arrive or the list is cleared.
 */
#include "request_log.h"

#include <utility>

namespace ziduve::emu {

void RequestLog::add(Request request) {
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }
    added_.notify_all();
}

void RequestLog::set_bad_frames(std::size_t count) {
    std::lock_guard lock(mutex_);
    bad_frames_ = count;
}

std::vector<Request> RequestLog::all() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t RequestLog::count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

std::optional<Request> RequestLog::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
    // Keeps count - 1 below from wrapping around.
    if (count == 0) return std::nullopt;
    std::unique_lock lock(mutex_);
    // Requests already logged satisfy the test without a wait; after clear(), counting starts
    // again at the first new one.
    if (!added_.wait_for(lock, timeout, [&] { return requests_.size() >= count; })) return std::nullopt;
    return requests_[count - 1];
}

void RequestLog::clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

std::size_t RequestLog::bad_frames() const {
    std::lock_guard lock(mutex_);
    return bad_frames_;
}

}  // namespace ziduve::emu
