/*
 * Walks the faults in the order given and lets the first that claims a request decide it; only an
 * unclaimed request reaches the queue, and an empty queue leaves the default. Spent faults stay in
 * the list with zero calls left, whereas a scripted behaviour is popped when used. One mutex
 * guards all of it.
 */
#include "script.h"

#include <string>
#include <utility>

#include "device.h"

namespace ziduve::emu {

Script::Script(const std::vector<CommandFault> &faults) {
    for (const CommandFault &f : faults) faults_.push_back(FaultState{f, f.count});
}

void Script::push(Behaviour behaviour) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(behaviour));
}

void Script::set_default(Behaviour behaviour) {
    std::lock_guard lock(mutex_);
    default_ = std::move(behaviour);
}

void Script::clear() {
    std::lock_guard lock(mutex_);
    script_.clear();
    default_ = Behaviour{};
}

void Script::add_fault(CommandFault fault) {
    std::lock_guard lock(mutex_);
    // Read before the move, since braces evaluate left to right.
    const std::optional<int> count = fault.count;
    faults_.push_back(FaultState{std::move(fault), count});
}

Behaviour Script::take(const ParsedRequest &request) {
    // Called before locking: fault_behaviour() takes the same non-recursive mutex itself.
    if (std::optional<Behaviour> faulted = fault_behaviour(request)) return std::move(*faulted);
    std::lock_guard lock(mutex_);
    if (script_.empty()) return default_;
    Behaviour b = std::move(script_.front());
    script_.pop_front();
    return b;
}

std::optional<Behaviour> Script::fault_behaviour(const ParsedRequest &request) {
    if (!request.session) return std::nullopt;  // no answer anyway
    std::lock_guard lock(mutex_);
    for (FaultState &f : faults_) {
        // An empty left never equals 0, so such a fault does not run out.
        if (f.fault.command != request.command || f.left == 0) continue;
        using Kind = CommandFault::Kind;
        // With busy = 2 and left = 1, two requests are refused, the third sets left to 0 and moves
        // on, and the fourth skips this fault.
        if (f.fault.kind == Kind::busy) {
            if (f.refused < f.fault.busy) {
                ++f.refused;
                return Behaviour::verbatim(busy_reply(*request.session, request.command));
            }
            // The call that works ends this round; later faults may take it.
            f.refused = 0;
            if (f.left) --*f.left;
            continue;
        }
        if (f.left) --*f.left;
        switch (f.fault.kind) {
        case Kind::reply_lost: return Behaviour{.reply = false};
        case Kind::late: return Behaviour::delayed(f.fault.late);
        case Kind::silent: return Behaviour{.body = std::string(), .reply = false};
        case Kind::noise: return Behaviour{.before = {Prefix::garbage(std::string(NOISE))}};
        case Kind::unplug: return Behaviour{.body = std::string(), .reply = false, .hang_up = true};
        case Kind::busy: break;
        }
    }
    return std::nullopt;
}

}  // namespace ziduve::emu
