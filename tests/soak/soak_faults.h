// The faults of the soak run (tests/soak/test_soak.cpp): every tenth command
// goes out with one of them, and the library must get past it.
#pragma once

#include <array>
#include <optional>
#include <random>

#include "faults.h"

namespace ziduve::soak {

// In order of their cost: those from `silent` on wait out a whole reply
// budget.
enum class Fault {
    none,
    // Survived within the reply budget: the command still gets its reply.
    bad_checksum,   // the reply with a bad checksum, then the good one
    control_frame,  // an ACK, DC1, NAK or SYN frame ahead of the reply
    stale_session,  // a late reply to an earlier session ahead of the reply
    split_reply,    // the reply in pieces with pauses
    short_silence,  // a pause before the reply, well inside the budget
    garbage,        // line noise ahead of the reply
    hang_up_plug,   // the device hangs up and comes back before the command
    unplugged,      // the device is gone during the command, back after it
    // Wait out a whole budget: ConsultarSAT's three seconds.
    silent,             // no reply at all
    late_reply,         // the reply comes after the budget, into the next command
    hang_up_mid_reply,  // part of the reply, then the device hangs up
    header_only,        // a header that declares a body that never comes
};

inline constexpr std::array<Fault, 8> QUICK_FAULTS = {Fault::bad_checksum, Fault::control_frame, Fault::stale_session,
                                                      Fault::split_reply,  Fault::short_silence, Fault::garbage,
                                                      Fault::hang_up_plug, Fault::unplugged};
inline constexpr std::array<Fault, 4> WAITING_FAULTS = {Fault::silent, Fault::late_reply, Fault::hang_up_mid_reply,
                                                        Fault::header_only};

// The fault as the run's report names it.
const char *fault_name(Fault f);

// The device's behaviour for a fault that takes effect on the line (nullopt
// for none and for those between commands: hang_up_plug, unplugged), its
// variations drawn from rng. slowdown stretches the pauses that must
// outlast a purge (under valgrind).
std::optional<ziduve::emu::Behaviour> line_behaviour(Fault fault, std::mt19937 &rng, long slowdown);

}  // namespace ziduve::soak
