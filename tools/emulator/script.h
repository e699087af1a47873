// What the emulated device does with each request it reads: the faults by
// command first (Options::faults, Emulator::add_fault), then the scripted
// behaviours in order (Emulator::script), then the default behaviour. Each
// member function may be called from any thread.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "faults.h"
#include "wire.h"

namespace ziduve::emu {

class Script {
public:
    explicit Script(const std::vector<CommandFault> &faults);

    // One more behaviour behind those given so far.
    void push(Behaviour behaviour);
    // The behaviour of every request once the script is used up.
    void set_default(Behaviour behaviour);
    // Forgets the scripted behaviours and sets the default back to a plain
    // answer; the faults stay.
    void clear();
    // One more fault, behind those given so far.
    void add_fault(CommandFault fault);

    // The behaviour for this request, which uses it up: the first fault of
    // the request's command with calls left (a request that a fault takes
    // leaves the script as it is), else the next scripted behaviour, else
    // the default.
    Behaviour take(const ParsedRequest &request);

private:
    // The behaviour of the first fault that takes the request, if any.
    std::optional<Behaviour> fault_behaviour(const ParsedRequest &request);

    // A fault and what is left of it.
    struct FaultState {
        CommandFault fault;
        std::optional<int> left;  // calls; nullopt: every call
        int refused = 0;          // busy: refusals given in this round
    };

    std::mutex mutex_;
    std::deque<Behaviour> script_;
    Behaviour default_;
    std::vector<FaultState> faults_;
};

}  // namespace ziduve::emu
