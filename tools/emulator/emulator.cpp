// The emulator's own thread and the line it serves: the port (a
// pseudo-terminal or a tty, behind its link) polled, read into request
// frames and written from the queue of timed output, unplugged and plugged
// again; and the public interface, which hands that thread its work. What
// each request gets is the script's (script.h), what came in is kept in
// the request log (request_log.h), and the answers are the device's.
#include "emulator.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "request_log.h"
#include "script.h"
#include "transport.h"
#include "wire.h"

namespace ziduve::emu {

namespace {

// A reply that makes no progress this long is abandoned: the host has
// stopped reading.
constexpr std::chrono::seconds WRITE_STALL_LIMIT{5};
// A hang-up waits this long at most for the host to read what was sent
// (closing a pty discards the host's unread input), looking at this pace,
// and never less than the settle time: the kernel hands written bytes to
// the host's side a moment after the write.
constexpr std::chrono::milliseconds HANG_UP_SETTLE{50};
constexpr std::chrono::seconds HANG_UP_DRAIN_LIMIT{2};
constexpr std::chrono::milliseconds HANG_UP_DRAIN_CHECK{10};
// A tty that failed (host gone) is reopened at this pace.
constexpr std::chrono::seconds TTY_RETRY{1};
constexpr std::size_t READ_CHUNK = 65536;

int poll_timeout(Clock::time_point now, Clock::time_point until) {
    if (until == Clock::time_point::max()) return -1;
    if (until <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::min<int64_t>(ms, 60000));
}

}  // namespace

class Emulator::Impl {
public:
    explicit Impl(Options options)
        : options_(std::move(options)), device_(options_.device), line_(options_.tty), script_(options_.faults) {
        wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "não foi possível criar o eventfd");
        try {
            line_.connect();
            if (!options_.link.empty()) {
                link_.emplace(options_.link);
                link_->point_at(line_.path());
            }
        } catch (...) {
            ::close(wake_fd_);
            throw;
        }
        port_path_ = line_.path();
        plugged_ = true;
        thread_ = std::thread([this] { loop(); });
    }

    // stopping_ is set by a task, so only the loop thread writes it, and queuing the task also
    // wakes a poll that has no deadline. The eventfd is closed after the join because the loop
    // polls it until it ends.
    ~Impl() {
        run_on_loop([this] { stopping_ = true; });
        thread_.join();
        ::close(wake_fd_);
    }

    // Runs fn on the loop thread and waits for it.
    void run_on_loop(std::function<void()> fn) {
        // A callback such as on_request runs on the loop thread and may call unplug() or plug().
        // Queued, the task would wait for a loop that is itself waiting for the task.
        if (std::this_thread::get_id() == thread_.get_id()) {
            fn();
            return;
        }
        // The packaged task carries an exception back to the caller: when plug() cannot open the
        // line, the error thrown on the loop thread comes out of done.get() here.
        std::packaged_task<void()> task(std::move(fn));
        std::future<void> done = task.get_future();
        {
            std::lock_guard lock(tasks_mutex_);
            tasks_.push_back(std::move(task));
        }
        // Written after the task is in the queue, so a loop that wakes finds it. An eventfd adds
        // up its writes: three tasks may cause one wake-up, which is enough because run_tasks()
        // takes the whole queue.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
        done.get();
    }

    // With a link the answer stays the same over every plug(), so it needs no lock; without one it
    // changes with the port.
    std::string path() const { return options_.link.empty() ? port_path() : options_.link; }

    std::string port_path() const {
        std::lock_guard lock(port_mutex_);
        return port_path_;
    }

    Script &script() { return script_; }
    RequestLog &log() { return log_; }
    const RequestLog &log() const { return log_; }

    // ---- Line control
    void unplug() {
        run_on_loop([this] { unplug_line(); });
    }
    void plug() {
        run_on_loop([this] { connect_line(true); });
    }
    // Calls hang_up() rather than unplug_line(), since there is no point in redirecting a link
    // that is removed next.
    void remove_port() {
        run_on_loop([this] {
            hang_up();
            if (link_) link_->remove();
        });
    }
    bool plugged() const {
        std::lock_guard lock(port_mutex_);
        return plugged_;
    }
    void set_reading(bool on) {
        run_on_loop([this, on] {
            // Only the change from off to on restarts the reader's idle time, so that the pause
            // itself is not taken for silence of the host. Turning on what is already on must not
            // push the deadline back.
            if (on && !reading_) reader_.restart_idle(Clock::now());
            reading_ = on;
        });
    }

    // Capturing n by reference is fine because run_on_loop() returns only after the task has run.
    // A line that is not connected counts as 0.
    std::size_t unread_input() {
        int n = 0;
        run_on_loop([&] { n = line_.connected() ? line_.unread_by_device() : 0; });
        return static_cast<std::size_t>(n);
    }

    DeviceState device_state() const {
        std::lock_guard lock(device_mutex_);
        return device_.state();
    }

private:
    void loop() {
        while (!stopping_) {
            const Clock::time_point now = Clock::now();
            pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
            nfds_t count = 1;
            Clock::time_point wake_at = Clock::time_point::max();
            if (line_.connected()) {
                fds[1].fd = line_.fd();
                if (reading_) {
                    fds[1].events |= POLLIN;
                    wake_at = std::min(wake_at, reader_.deadline());
                }
                if (!out_.empty()) {
                    if (now < out_due_) {
                        wake_at = std::min(wake_at, out_due_);
                    } else if (out_.front().hang_up) {
                        wake_at = now;
                    } else {
                        fds[1].events |= POLLOUT;
                        wake_at = std::min(wake_at, last_progress_ + WRITE_STALL_LIMIT + std::chrono::milliseconds{1});
                    }
                }
                count = 2;
            } else if (retry_at_) {
                wake_at = *retry_at_;
            }
            std::optional<Clock::time_point> transmission;
            {
                std::lock_guard lock(device_mutex_);
                transmission = device_.transmission_due();
            }
            if (transmission) wake_at = std::min(wake_at, *transmission);
            const unsigned generation = line_generation_;
            const int ready = ::poll(fds, count, poll_timeout(now, wake_at));
            if (ready < 0 && errno != EINTR) break;
            if (fds[0].revents & POLLIN) run_tasks();
            if (stopping_) break;

            const Clock::time_point after = Clock::now();
            if (transmission && after >= *transmission) {
                std::lock_guard lock(device_mutex_);
                device_.transmit_pending();
            }
            if (retry_at_ && after >= *retry_at_) {
                retry_at_.reset();
                connect_line(false);
            }
            // What poll said about the line holds only if it is still the same line.
            if (count == 2 && line_.connected() && generation == line_generation_) {
                if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                    line_failed();
                    continue;
                }
                // The poll waited from `now` with the line drained: that
                // long, at least, the line was silent.
                if (fds[1].revents & POLLIN) read_line(after, after - now);
                if (reading_ && line_.connected() && generation == line_generation_) {
                    reader_.expire(after);
                    take_frames(after);
                }
                write_line(Clock::now());
            }
        }
        out_.clear();
    }

    // The counter is reset before the queue is taken. The other way round, a task added between
    // the two would have its wake-up erased and could lie there until something else woke the
    // loop. Tasks run with the mutex released, so others can be queued meanwhile.
    void run_tasks() {
        uint64_t n = 0;
        [[maybe_unused]] const ssize_t r = ::read(wake_fd_, &n, sizeof n);
        std::deque<std::packaged_task<void()>> tasks;
        {
            std::lock_guard lock(tasks_mutex_);
            tasks.swap(tasks_);
        }
        for (auto &t : tasks) t();
    }

    void read_line(Clock::time_point now, Clock::duration silence) {
        char buffer[READ_CHUNK];
        // At most 16 chunks of 64 KiB, 1 MiB in all, are read in a pass, so a host that never
        // stops writing cannot hold up tasks and replies. What is left makes the next poll return
        // at once.
        for (int rounds = 0; rounds < 16; ++rounds) {
            const ssize_t n = ::read(line_.fd(), buffer, sizeof buffer);
            if (n > 0) {
                // Frames are taken chunk by chunk: the reader tells a new
                // host's frame by the silence ahead of its chunk.
                reader_.feed(buffer, static_cast<std::size_t>(n), now, rounds == 0 ? silence : Clock::duration{});
                take_frames(now);
                continue;
            }
            // EAGAIN means the line is drained. After EINTR it is simpler to leave too: poll
            // reports any remaining input again.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
            line_failed();  // EOF or error: the other end is gone
            return;
        }
        take_frames(now);
    }

    void take_frames(Clock::time_point now) {
        while (auto frame = reader_.next()) {
            report_dropped();
            handle_frame(std::move(*frame), now);
        }
        report_dropped();
        log_.set_bad_frames(reader_.bad_frames());
    }

    void report_dropped() {
        for (const DroppedBytes &d : reader_.take_dropped())
            if (options_.on_dropped) options_.on_dropped(d);
    }

    void handle_frame(RequestFrame frame, Clock::time_point now) {
        ParsedRequest parsed = parse_request(frame.data);
        const Behaviour behaviour = script_.take(parsed);
        std::optional<std::string> body;
        if (behaviour.body) {
            body = behaviour.own_session ? with_session(*behaviour.body, parsed.session.value_or(0)) : *behaviour.body;
        } else {
            std::lock_guard lock(device_mutex_);
            body = device_.answer(parsed);
        }
        if (body && behaviour.body_size) body->resize(*behaviour.body_size, behaviour.body_fill);

        const bool was_idle = out_.empty();
        std::vector<Step> plan = build_plan(behaviour, frame.seq, parsed.session.value_or(0), body);
        std::vector<Step> held = std::move(held_);
        held_.clear();
        if (behaviour.after_next_request) held_.swap(plan);
        for (auto *steps : {&held, &plan})
            for (Step &s : *steps) out_.push_back(std::move(s));
        if (was_idle && !out_.empty()) start_step(now);

        Request record;
        record.frame = std::move(frame.bytes);
        record.seq = frame.seq;
        record.data = std::move(frame.data);
        record.text = std::move(parsed.text);
        record.session = parsed.session;
        record.command = std::move(parsed.command);
        record.args = std::move(parsed.args);
        record.sale_document = std::move(parsed.sale_document);
        if (behaviour.reply) record.reply = std::move(body);
        record.received = now;
        if (options_.on_request) options_.on_request(record);
        log_.add(std::move(record));
    }

    // Delays run from the end of the step before, not from the request. last_progress_ starts at
    // the due time, so the delay does not count towards the stall limit or the settle time.
    void start_step(Clock::time_point now) {
        written_ = 0;
        if (out_.empty()) return;
        out_due_ = now + out_.front().delay;
        last_progress_ = out_due_;
    }

    // Sends steps until one is not yet due or the line takes no more. now stays fixed during the
    // call, so a following step with a delay of 200 ms ends the loop and is left to a later pass.
    void write_line(Clock::time_point now) {
        while (!out_.empty() && line_.connected() && now >= out_due_) {
            Step &step = out_.front();
            if (step.hang_up) {
                // last_progress_ still holds the time this step first fell due, while out_due_
                // moves on by 10 ms per check. The waiting time thus keeps growing: at least 50
                // ms, then until the host has read everything or 2 s have passed.
                const auto waited = now - last_progress_;
                if (waited < HANG_UP_SETTLE || (line_.unread_by_host() > 0 && waited < HANG_UP_DRAIN_LIMIT)) {
                    out_due_ = now + HANG_UP_DRAIN_CHECK;
                    return;
                }
                // This empties out_, so step refers to nothing afterwards. It also resets
                // retry_at_, which is why the replug time is set after it.
                unplug_line();
                if (options_.replug_after) retry_at_ = now + *options_.replug_after;
                return;
            }
            while (written_ < step.bytes.size()) {
                // A write may take only part of the bytes. written_ survives the return on EAGAIN,
                // and the next call goes on from there.
                const ssize_t n = ::write(line_.fd(), step.bytes.data() + written_, step.bytes.size() - written_);
                if (n > 0) {
                    written_ += static_cast<std::size_t>(n);
                    last_progress_ = now;
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && errno == EAGAIN) {
                    if (now - last_progress_ > WRITE_STALL_LIMIT) out_.clear();  // nobody reads: drop it
                    return;
                }
                out_.clear();  // the line is gone
                return;
            }
            out_.pop_front();
            start_step(now);
        }
    }

    // Closes the line as an unplugged device would.
    void hang_up() {
        // Unplugged before the line closes: whoever sees the hang-up must
        // find plugged() false already.
        {
            std::lock_guard lock(port_mutex_);
            plugged_ = false;
        }
        line_.hang_up();
        // Makes the loop disregard what poll reported about the line just closed.
        ++line_generation_;
        out_.clear();
        // A fresh reader keeps half a frame from the old line from being joined to the first bytes
        // of the new one. reading_ is left alone, so a device told not to read still does not
        // after a plug().
        reader_ = RequestReader{};
        // Cancels a pending reopening, so a line unplugged by a caller stays that way. Code that
        // wants a retry must set it after this call.
        retry_at_.reset();
    }

    // The line closed as a device that was pulled out: its link stays but
    // leads nowhere, as a removed device's node. Left on the old
    // pseudo-terminal, it would lead to whichever program is given that
    // number next.
    void unplug_line() {
        hang_up();
        // A tty keeps its path while closed, so its link is left as it is.
        if (link_ && line_.is_pty()) link_->point_at(link_->path() + ".unplugged");
    }

    // Opens the line anew; on failure throws when asked, else (a tty) tries
    // again later.
    void connect_line(bool throw_on_failure) {
        // Closes any line still open first, so plug() on a plugged device gives a fresh port. If
        // opening then fails, the device stays unplugged.
        hang_up();
        try {
            line_.connect();
        } catch (const std::system_error &) {
            if (throw_on_failure) throw;
            if (!line_.is_pty()) retry_at_ = Clock::now() + TTY_RETRY;
            return;
        }
        ++line_generation_;
        // Before plugged_ is set, so whoever finds plugged() true finds the link already leading
        // to the new port.
        if (link_) link_->point_at(line_.path());
        {
            std::lock_guard lock(port_mutex_);
            port_path_ = line_.path();
            plugged_ = true;
        }
        // Called with port_mutex_ released, as the callback may well ask for port_path().
        if (options_.on_plugged) options_.on_plugged(line_.path());
    }

    // The line reported an error: a tty is reopened after a pause (the
    // host may come back); a pseudo-terminal stays unplugged.
    void line_failed() {
        hang_up();
        if (!line_.is_pty()) retry_at_ = Clock::now() + TTY_RETRY;
    }

    Options options_;
    // Held by the loop while the device answers and by device_state() while it copies, so a caller
    // never gets a state half changed by a request.
    mutable std::mutex device_mutex_;
    Device device_;
    Line line_;
    std::optional<PortLink> link_;
    int wake_fd_ = -1;
    std::thread thread_;

    std::mutex tasks_mutex_;
    std::deque<std::packaged_task<void()>> tasks_;
    bool stopping_ = false;  // loop thread only

    Script script_;
    RequestLog log_;

    mutable std::mutex port_mutex_;
    std::string port_path_;
    bool plugged_ = false;

    // Loop thread only.
    RequestReader reader_;
    bool reading_ = true;
    // The front is the step being sent or waited for; written_, out_due_ and last_progress_ all
    // refer to it.
    std::deque<Step> out_;
    std::vector<Step> held_;  // Behaviour::after_next_request
    std::size_t written_ = 0;
    Clock::time_point out_due_{};
    Clock::time_point last_progress_{};
    std::optional<Clock::time_point> retry_at_;
    // Goes up at each close and each successful reopening; only equality matters.
    unsigned line_generation_ = 0;
};

Emulator::Emulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that class.
Emulator::~Emulator() = default;

std::string Emulator::path() const { return impl_->path(); }
std::string Emulator::port_path() const { return impl_->port_path(); }
void Emulator::script(Behaviour behaviour) { impl_->script().push(std::move(behaviour)); }
void Emulator::set_default(Behaviour behaviour) { impl_->script().set_default(std::move(behaviour)); }
void Emulator::clear_script() { impl_->script().clear(); }
void Emulator::add_fault(CommandFault fault) { impl_->script().add_fault(std::move(fault)); }
std::vector<Request> Emulator::requests() const { return impl_->log().all(); }
std::size_t Emulator::request_count() const { return impl_->log().count(); }
std::optional<Request> Emulator::wait_for_request(std::size_t count, std::chrono::milliseconds timeout) const {
    return impl_->log().wait_for(count, timeout);
}
void Emulator::clear_requests() { impl_->log().clear(); }
std::size_t Emulator::bad_frames() const { return impl_->log().bad_frames(); }
void Emulator::unplug() { impl_->unplug(); }
void Emulator::plug() { impl_->plug(); }
void Emulator::remove_port() { impl_->remove_port(); }
bool Emulator::plugged() const { return impl_->plugged(); }
void Emulator::set_reading(bool on) { impl_->set_reading(on); }
std::size_t Emulator::unread_input() { return impl_->unread_input(); }
DeviceState Emulator::device_state() const { return impl_->device_state(); }

std::filesystem::path Emulator::write_ini(const std::filesystem::path &dir, IniSettings settings) const {
    // settings is the caller's copy, so filling in the port changes nothing outside.
    if (settings.port.empty()) settings.port = path();
    // Qualified because the member of the same name hides the free function here.
    return ziduve::emu::write_ini(dir, settings);
}

}  // namespace ziduve::emu
