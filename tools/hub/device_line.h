// The one thread that calls the library. Requests queue up in the order they
// arrive; each waits for its own call and gets its own reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "activation_code.h"
#include "archive_writer.h"
#include "call.h"
#include "journal.h"
#include "journal_writer.h"
#include "methods.h"

namespace ziduve::hub {

// Session numbers for the device: 1..999999, none among the last hundred of
// any checkout.
class SessionNumbers {
public:
    static constexpr std::size_t KEPT_PER_CHECKOUT = 100;
    void remember(int checkout, int session);
    int next(int checkout);

private:
    std::map<int, std::deque<int>> recent_;
    std::unordered_map<int, int> taken_;  // session -> how many checkouts hold it
    std::mt19937 random_{std::random_device{}()};
};

// What the device line tells others, and the work it does when idle.
struct LineHooks {
    // Each call handed to the line, once settled (answered or refused), with
    // the line's lock held: it must be short and must not call the line.
    std::function<void(const Call &, const CallResult &, std::chrono::duration<double> took)> call_done{};
    // When the idle work is next due (time_point::max(): never); it runs on
    // the device thread only when no call waits, with a session number of
    // the hub's own and the activation code.
    std::function<std::chrono::steady_clock::time_point()> idle_due{};
    std::function<void(int session, const std::string &activation_code)> idle_work{};
};

class DeviceLine {
public:
    // Asks the device once (ConsultarSAT) and logs its state, or that it did
    // not answer; settles the fiscal calls a crash interrupted
    // (settle_interrupted_calls); then takes calls. Each reply goes out
    // once the journal's writer has committed it; with an archive writer,
    // every issued CF-e and cancellation goes to it from the journal.
    DeviceLine(Journal &journal, ActivationCode &code, std::size_t queue_max, ArchiveWriter *archive = nullptr,
               LineHooks hooks = {});
    ~DeviceLine();
    DeviceLine(const DeviceLine &) = delete;
    DeviceLine &operator=(const DeviceLine &) = delete;

    // Queues the call and waits for it (at most max_wait until it starts;
    // once started, until the library returns).
    CallResult run(Call call, std::chrono::milliseconds max_wait);

    // Waits until none of the checkout's calls is queued or running; false
    // when the time ran out.
    bool wait_idle(int checkout, std::chrono::milliseconds max_wait);

    // Lets the running call finish, refuses the queued ones, ends the thread.
    void stop();

    // Calls waiting for the device (not the one it is making).
    std::size_t queue_depth();

private:
    struct Job {
        Call call;
        std::string arguments;  // journal_arguments, made on the caller's thread
        bool started = false;
        bool done = false;
        CallResult result;
        std::condition_variable changed;
    };

    // The session numbers of the hub's own calls are kept under this checkout.
    static constexpr int HUB_OWN_CALLS = -1;
    void consult_device();
    void work();
    void do_idle_work();
    // Makes the call; what the journal is to record of its reply, or
    // nullopt when the call was not journaled (it failed before).
    std::optional<FinishedCall> execute(Job &job);
    // The one end of every call handed to run(), whatever became of it
    // (refused at the door, timed out, stopped, done): its result
    // is set, the checkout's pending count goes down, the call_done hook
    // hears of it, its caller and the idle waiters are woken. Called with
    // mutex_ held.
    void settle(Job &job, CallResult::Status status);
    void log_line(const Job &job, std::chrono::steady_clock::time_point end) const;

    Journal &journal_;
    ActivationCode &code_;
    const std::size_t queue_max_;
    const LineHooks hooks_;
    SessionNumbers sessions_;  // device thread only

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::map<int, int> pending_;  // checkout -> queued or running calls
    bool stopping_ = false;
    JournalWriter writer_;
    std::thread thread_;
};

// The time as the log shows it: "2026-01-02T03:04:05.678Z".
std::string utc_now();

}  // namespace ziduve::hub
