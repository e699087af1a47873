#include "device_line.h"

#include "recovery.h"

#include <cstdio>
#include <ctime>

#include "no_answer_causes.h"
#include "outcomes.h"
#include "reply_fields.h"
#include "ziduve.h"

namespace ziduve::hub {

std::string utc_now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // What is left of the epoch count past whole seconds: 1700000000678 % 1000 gives 678. %03d
    // below pads it, so 5 ms prints as "005".
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
    return text;
}

// recent_ keeps the order of one checkout's numbers, taken_ counts the holders over all checkouts.
// A count is needed because the constructor loads journaled numbers without looking for
// duplicates: if two checkouts hold one number, dropping it from one must not free it for the
// other.
void SessionNumbers::remember(int checkout, int session) {
    std::deque<int> &mine = recent_[checkout];
    mine.push_back(session);
    ++taken_[session];
    if (mine.size() > KEPT_PER_CHECKOUT) {
        // find() cannot miss, since a number is counted in taken_ whenever it is pushed. The entry
        // must go at zero: next() tests whether the key is there, not its count.
        auto it = taken_.find(mine.front());
        if (--it->second == 0) taken_.erase(it);
        mine.pop_front();
    }
}

int SessionNumbers::next(int checkout) {
    // At most 1000 checkouts x 100 numbers are taken: a draw almost always hits.
    std::uniform_int_distribution<int> draw(1, 999999);
    int session = draw(random_);
    while (taken_.count(session)) session = draw(random_);
    // Recorded before it is returned, so that the next draw cannot give the same number.
    remember(checkout, session);
    return session;
}

DeviceLine::DeviceLine(Journal &journal, ActivationCode &code, std::size_t queue_max, ArchiveWriter *archive,
                       LineHooks hooks)
    : journal_(journal), code_(code), queue_max_(queue_max), hooks_(std::move(hooks)), writer_(journal, archive) {
    for (const auto &[checkout, session] : journal_.recent_sessions(SessionNumbers::KEPT_PER_CHECKOUT))
        sessions_.remember(checkout, session);
    consult_device();
    try {
        // A recovered document is written by the archive's writer from the journal.
        const Settled settled = settle_interrupted_calls(journal_, code_.value(),
                                                         [this] { return sessions_.next(HUB_OWN_CALLS); });
        if (settled.recovered + settled.not_done + settled.left > 0)
            std::fprintf(stderr,
                         "%s ziduve-hub: chamadas fiscais interrompidas: %d recuperada(s) do SAT, %d não executada(s), "
                         "%d sem resposta do SAT\n",
                         utc_now().c_str(), settled.recovered, settled.not_done, settled.left);
        // With the documents of earlier runs: written again once space is back.
        if (archive != nullptr) archive->resume_pending();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s ziduve-hub: %s\n", utc_now().c_str(), e.what());
    }
    thread_ = std::thread([this] { work(); });
}

void DeviceLine::consult_device() {
    const int session = sessions_.next(HUB_OWN_CALLS);
    const char *text = ConsultarSAT(session);
    const std::string reply = text ? text : "";
    const std::string code = tools::result_code(reply);
    if (code.empty()) {
        std::fprintf(stderr, "%s ziduve-hub: o SAT não respondeu na partida (%s); cada chamada tenta de novo\n",
                     utc_now().c_str(), reply.empty() ? "resultado NULL" : reply.c_str());
        log_no_answer_causes("ConsultarSAT", reply);
        return;
    }
    const std::vector<std::string_view> fields = tools::split_fields(reply);
    const std::string_view message = fields.size() > 2 ? fields[2] : std::string_view();
    std::fprintf(stderr, "%s ziduve-hub: SAT consultado na partida: codigo=%s %.*s\n", utc_now().c_str(), code.c_str(),
                 static_cast<int>(message.size()), message.data());
}

DeviceLine::~DeviceLine() { stop(); }

CallResult DeviceLine::run(Call call, std::chrono::milliseconds max_wait) {
    auto job = std::make_shared<Job>();
    job->call = std::move(call);
    // Off the device's path.
    if (job->call.method->command != nullptr) job->arguments = journal_arguments(*job->call.method, job->call.fields);
    const int checkout = job->call.checkout;
    std::unique_lock lock(mutex_);
    // A call refused here is settled too, so that every call has one end.
    ++pending_[checkout];
    if (stopping_ || queue_.size() >= queue_max_) {
        settle(*job, stopping_ ? CallResult::Status::Stopping : CallResult::Status::QueueFull);
        return std::move(job->result);
    }
    queue_.push_back(job);
    wake_.notify_one();
    if (!job->changed.wait_for(lock, max_wait, [&] { return job->started || job->done; })) {
        std::erase(queue_, job);
        settle(*job, CallResult::Status::WaitedTooLong);
        return std::move(job->result);
    }
    // Once the device has the call, its reply is awaited whatever it takes:
    // the library's own timeout bounds it.
    job->changed.wait(lock, [&] { return job->done; });
    return std::move(job->result);
}

std::size_t DeviceLine::queue_depth() {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

bool DeviceLine::wait_idle(int checkout, std::chrono::milliseconds max_wait) {
    std::unique_lock lock(mutex_);
    // settle() erases a count that reaches zero, so a missing key means idle, also for a checkout
    // that never called.
    return idle_.wait_for(lock, max_wait, [&] { return !pending_.count(checkout); });
}

void DeviceLine::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            stopping_ = true;
            for (auto &job : queue_) settle(*job, CallResult::Status::Stopping);
            queue_.clear();
            wake_.notify_all();
        }
    }
    if (thread_.joinable()) thread_.join();
    writer_.stop();  // the calls made are answered once committed
}

void DeviceLine::work() {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(mutex_);
            // The idle work goes only when no call waits: a call that came
            // while it was due goes first.
            bool idle_work = false;
            for (;;) {
                if (stopping_) return;  // stop() has answered the queued calls
                if (!queue_.empty()) break;
                const auto due = hooks_.idle_due ? hooks_.idle_due() : std::chrono::steady_clock::time_point::max();
                if (due <= std::chrono::steady_clock::now()) {
                    idle_work = true;
                    break;
                }
                if (due == std::chrono::steady_clock::time_point::max()) wake_.wait(lock);
                else wake_.wait_until(lock, due);
            }
            if (idle_work) {
                lock.unlock();
                do_idle_work();
                continue;
            }
            job = queue_.front();
            queue_.pop_front();
            job->started = true;
            job->changed.notify_all();
        }
        std::optional<FinishedCall> finished;
        try {
            finished = execute(*job);
        } catch (const std::exception &e) {
            // Nothing may escape the device thread; the caller hears of it.
            std::fprintf(stderr, "%s ziduve-hub: %s\n", utc_now().c_str(), e.what());
            job->result.status = CallResult::Status::Internal;
        }
        const auto end = std::chrono::steady_clock::now();
        log_line(*job, end);
        if (!finished) {
            std::lock_guard lock(mutex_);
            settle(*job, job->result.status);
            continue;
        }
        // The reply goes out once it is durable; meanwhile the device takes the next call.
        writer_.submit(std::move(*finished), [this, job] {
            std::lock_guard lock(mutex_);
            settle(*job, job->result.status);
        });
    }
}

// Bypasses execute(), so no journal row or log line is written here. The hook must move its own
// due time on, or work() finds it due again at once.
void DeviceLine::do_idle_work() {
    try {
        hooks_.idle_work(sessions_.next(HUB_OWN_CALLS), code_.value());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s ziduve-hub: %s\n", utc_now().c_str(), e.what());
    }
}

std::optional<FinishedCall> DeviceLine::execute(Job &job) {
    const Call &call = job.call;
    CallResult &result = job.result;
    result.session = sessions_.next(call.checkout);
    result.sessions = {result.session};
    std::int64_t row = 0;
    try {
        row = journal_.begin(call.checkout, result.session, call.method->name, job.arguments, call.key);
    } catch (const std::exception &e) {
        // A call that cannot be journaled is not made: its reply could be lost.
        std::fprintf(stderr, "%s ziduve-hub: %s\n", utc_now().c_str(), e.what());
        result.status = CallResult::Status::JournalFailed;
        return std::nullopt;
    }
    const char *text = call_device(*call.method, result.session, code_.value(), call.fields);
    result.reply = text ? text : "Erro: a biblioteca recusou o comando (resultado NULL).";
    result.code = tools::result_code(result.reply);
    // Busy resends and lost fiscal replies (recovery.cpp). Each resend's
    // session is journaled before it goes out, so that after a crash the
    // hub knows every session the call used.
    const CallNotes notes = follow_up(
        call, code_.value(), result, [this, &call] { return sessions_.next(call.checkout); },
        [this, row, &result](int session) {
            try {
                journal_.resend(row, session);
                result.sessions.push_back(session);
                return true;
            } catch (const std::exception &e) {
                std::fprintf(stderr, "%s ziduve-hub: %s\n", utc_now().c_str(), e.what());
                return false;
            }
        });
    if (call.method->after != nullptr) {
        try {
            call.method->after(call, result, journal_, code_);
        } catch (const std::exception &e) {
            // The device's own reply stands.
            std::fprintf(stderr, "%s ziduve-hub: %s\n", utc_now().c_str(), e.what());
        }
    }
    // An issued CF-e or cancellation: the journal keeps it as pending until
    // the archive's writer has its file durable (archive_writer.h).
    const bool fiscal = result.code == "06000" || result.code == "07000";
    return FinishedCall{row, result.reply, result.code, notes, fiscal};
}

void DeviceLine::settle(Job &job, CallResult::Status status) {
    job.result.status = status;
    job.done = true;
    if (--pending_[job.call.checkout] == 0) pending_.erase(job.call.checkout);
    if (hooks_.call_done) {
        try {
            hooks_.call_done(job.call, job.result, std::chrono::steady_clock::now() - job.call.received);
        } catch (const std::exception &e) {
            // A count lost is no reason to lose the call's answer.
            std::fprintf(stderr, "%s ziduve-hub: %s\n", utc_now().c_str(), e.what());
        }
    }
    job.changed.notify_all();
    idle_.notify_all();
    // The call's outcome may bring the idle work forward (a poll after a
    // call the device did not answer); the device thread reads it anew.
    wake_.notify_all();
}

void DeviceLine::log_line(const Job &job, std::chrono::steady_clock::time_point end) const {
    // Counted from the call's arrival, so the time spent in the queue is included.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - job.call.received).count();
    const CallResult &r = job.result;
    const std::string code = outcome_label(r);
    std::fprintf(stderr, "%s caixa=%d metodo=%.*s sessao=%d codigo=%s%s ms=%lld\n", utc_now().c_str(),
                 job.call.checkout, static_cast<int>(job.call.method->name.size()), job.call.method->name.data(),
                 r.session, code.c_str(), r.from_journal ? " fonte=diario" : "", static_cast<long long>(ms));
}

}  // namespace ziduve::hub
