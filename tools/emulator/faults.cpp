#include "faults.h"

#include <algorithm>
#include <cstdio>

#include "wire.h"

namespace ziduve::emu {

Prefix Prefix::bad_checksum(milliseconds gap) { return Prefix{.kind = Kind::bad_checksum, .gap = gap}; }

Prefix Prefix::control(uint8_t type, milliseconds gap) {
    return Prefix{.kind = Kind::control, .control_type = type, .gap = gap};
}

Prefix Prefix::other_session(milliseconds gap, std::optional<int32_t> session) {
    return Prefix{.kind = Kind::other_session, .session = session, .gap = gap};
}

Prefix Prefix::garbage(std::string bytes, milliseconds gap) {
    return Prefix{.kind = Kind::garbage, .bytes = std::move(bytes), .gap = gap};
}

Prefix Prefix::header_only(uint32_t declared_length, milliseconds gap) {
    return Prefix{.kind = Kind::header_only, .declared_length = declared_length, .gap = gap};
}

std::string with_session(const std::string &body, int32_t session) {
    std::size_t digits = 0;
    if (digits < body.size() && (body[0] == '-' || body[0] == '+')) ++digits;
    while (digits < body.size() && body[digits] >= '0' && body[digits] <= '9') ++digits;
    char number[16];
    std::snprintf(number, sizeof number, "%06d", session);
    if (digits == 0) return std::string(number) + "|" + body;
    return number + body.substr(digits);
}

std::vector<Step> build_plan(const Behaviour &behaviour, uint8_t seq, int32_t session,
                             const std::optional<std::string> &body) {
    std::vector<Step> plan;
    milliseconds pending_gap = behaviour.delay;
    auto emit = [&](std::string bytes) {
        plan.push_back(Step{.delay = pending_gap, .bytes = std::move(bytes)});
        pending_gap = milliseconds{0};
    };

    for (const Prefix &p : behaviour.before) {
        switch (p.kind) {
        case Prefix::Kind::bad_checksum:
            if (body) {
                std::string frame = reply_frame(seq, *body);
                frame.back() = char(static_cast<uint8_t>(frame.back()) + 1);
                emit(std::move(frame));
            }
            break;
        case Prefix::Kind::control: emit(control_frame(p.control_type, seq)); break;
        case Prefix::Kind::other_session:
            if (body) emit(reply_frame(seq, with_session(*body, p.session.value_or(session - 1))));
            break;
        case Prefix::Kind::garbage: emit(p.bytes); break;
        case Prefix::Kind::header_only: emit(reply_header(seq, p.declared_length)); break;
        }
        pending_gap += p.gap;
    }

    if (behaviour.reply && body) {
        std::string frame = reply_frame(seq, *body);
        if (behaviour.cut_after && *behaviour.cut_after < frame.size()) frame.resize(*behaviour.cut_after);
        std::vector<Split> splits = behaviour.splits;
        std::stable_sort(splits.begin(), splits.end(),
                         [](const Split &a, const Split &b) { return a.offset < b.offset; });
        std::size_t done = 0;
        for (const Split &s : splits) {
            const std::size_t at = std::min(s.offset, frame.size());
            if (at > done) emit(frame.substr(done, at - done));
            done = std::max(done, at);
            pending_gap += s.gap;
        }
        if (done < frame.size()) emit(frame.substr(done));
        if (!behaviour.trailer.empty()) emit(behaviour.trailer);
    }

    if (behaviour.hang_up) plan.push_back(Step{.delay = pending_gap, .hang_up = true});
    return plan;
}

}  // namespace ziduve::emu
