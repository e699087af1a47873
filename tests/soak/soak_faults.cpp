/*
 * Turns each fault of the soak run into a report label and, where the fault acts on the line, into
 * a script for the emulated device. The run asks for that script just before the call and hands it
 * to the emulator only if there is one. Variations come from the run's own generator, so an extra
 * draw here shifts every later choice made with the same seed.
 */
#include "soak_faults.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ziduve::soak {

using ziduve::emu::Behaviour;
using ziduve::emu::Prefix;
using ziduve::emu::Split;
using std::chrono::milliseconds;

const char *fault_name(Fault f) {
    switch (f) {
    case Fault::none: return "none";
    case Fault::bad_checksum: return "bad checksum ahead";
    case Fault::control_frame: return "control frame ahead";
    case Fault::stale_session: return "stale session ahead";
    case Fault::split_reply: return "split reply";
    case Fault::short_silence: return "short silence";
    case Fault::garbage: return "garbage ahead";
    case Fault::hang_up_plug: return "hang-up and plug";
    case Fault::unplugged: return "unplugged";
    case Fault::silent: return "silent";
    case Fault::late_reply: return "late reply";
    case Fault::hang_up_mid_reply: return "hang-up mid reply";
    case Fault::header_only: return "header only";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

std::optional<Behaviour> line_behaviour(Fault fault, std::mt19937 &rng, long slowdown) {
    // The pause after a purged frame must outlast the purge; it stays well
    // inside the shortest budget even when slowed down.
    const auto purge_gap = [slowdown](int base_ms) { return milliseconds{std::min<long>(base_ms * slowdown, 1000)}; };
    switch (fault) {
    // A slowdown of 4 makes this pause 600 ms; from 7 on the cap holds it at 1000 ms.
    case Fault::bad_checksum: return Behaviour{.before = {Prefix::bad_checksum(purge_gap(150))}};
    case Fault::control_frame: {
        static constexpr uint8_t types[] = {0x06, 0x11, 0x15, 0x16};
        return Behaviour{.before = {Prefix::control(types[rng() % 4], purge_gap(150))}};
    }
    case Fault::stale_session: return Behaviour{.before = {Prefix::other_session()}};
    case Fault::split_reply: {
        // From 14 to 4013, so this split comes after the one at 13.
        const std::size_t middle = 14 + rng() % 4000;
        return Behaviour{
            .splits = {Split{5, milliseconds{120}}, Split{13, milliseconds{200}}, Split{middle, milliseconds{150}}}};
    }
    // 300 to 999 ms.
    case Fault::short_silence: return Behaviour::delayed(milliseconds{300 + static_cast<int>(rng() % 700)});
    case Fault::garbage:
        // 0xFF is no frame type: the header is refused and the line purged.
        return Behaviour{.before = {Prefix::garbage(std::string(13 + rng() % 40, '\xff'), purge_gap(150))}};
    case Fault::silent: return Behaviour::silent();
    // 300 ms past ConsultarSAT's three seconds.
    case Fault::late_reply: return Behaviour::delayed(milliseconds{3300});
    case Fault::hang_up_mid_reply: return Behaviour{.cut_after = 20, .hang_up = true};
    case Fault::header_only: return Behaviour{.before = {Prefix::header_only(200)}, .reply = false};
    // A new line fault without a case above lands here and goes out unscripted.
    default: return std::nullopt;
    }
}

}  // namespace ziduve::soak
