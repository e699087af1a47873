/*
 * Turns the scripted behaviour of one request into a list of timed writes, and reads the fault
 * texts given on the command line. build_plan goes through the prefixes, the reply frame and the
 * hang-up in that order, with one running gap between them: a pause is held there until the next
 * bytes or the hang-up take it. parse_fault splits its text at the colons, looks the kind up in
 * FAULT_KINDS and leaves the numbers to two small helpers. fault_kinds_help prints the same table.
 */
#include "faults.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>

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

// Skips an optional sign and the digits behind it and puts the new number in their place:
// "123456|06000" with session 42 becomes "000042|06000".
std::string with_session(const std::string &body, int32_t session) {
    std::size_t digits = 0;
    if (digits < body.size() && (body[0] == '-' || body[0] == '+')) ++digits;
    while (digits < body.size() && body[digits] >= '0' && body[digits] <= '9') ++digits;
    // Sixteen bytes hold the longest result, "-2147483648" and its terminator. The width of six
    // includes the sign, so -1 gives "-00001".
    char number[16];
    std::snprintf(number, sizeof number, "%06d", session);
    // A body without a leading number loses nothing: "abc" becomes "000042|abc".
    if (digits == 0) return std::string(number) + "|" + body;
    return number + body.substr(digits);
}

std::vector<Step> build_plan(const Behaviour &behaviour, uint8_t seq, int32_t session,
                             const std::optional<std::string> &body) {
    std::vector<Step> plan;
    milliseconds pending_gap = behaviour.delay;
    // Each step takes the whole pending gap and sets it back to zero, so a pause is spent once.
    // The gap starts as behaviour.delay, which therefore comes before whatever goes out first,
    // prefix or reply.
    auto emit = [&](std::string bytes) {
        plan.push_back(Step{.delay = pending_gap, .bytes = std::move(bytes)});
        pending_gap = milliseconds{0};
    };

    for (const Prefix &p : behaviour.before) {
        switch (p.kind) {
        case Prefix::Kind::bad_checksum:
            if (body) {
                std::string frame = reply_frame(seq, *body);
                // The checksum is the last byte of the frame. The sum is cut back to one byte, so
                // 0xFF becomes 0x00 and the result still differs from the right value.
                frame.back() = char(static_cast<uint8_t>(frame.back()) + 1);
                emit(std::move(frame));
            }
            break;
        case Prefix::Kind::control: emit(control_frame(p.control_type, seq)); break;
        case Prefix::Kind::other_session:
            // The frame is built from the altered body, so only the session number is wrong. For a
            // request with session 500 the default is 499.
            if (body) emit(reply_frame(seq, with_session(*body, p.session.value_or(session - 1))));
            break;
        case Prefix::Kind::garbage: emit(p.bytes); break;
        case Prefix::Kind::header_only: emit(reply_header(seq, p.declared_length)); break;
        }
        // Added even when the prefix sent nothing for want of a body; the gaps then add up in
        // front of the next output.
        pending_gap += p.gap;
    }

    if (behaviour.reply && body) {
        std::string frame = reply_frame(seq, *body);
        // Cut before the splits are applied, so that their offsets are limited to the shortened
        // frame. A cut at or past the full length changes nothing.
        if (behaviour.cut_after && *behaviour.cut_after < frame.size()) frame.resize(*behaviour.cut_after);
        std::vector<Split> splits = behaviour.splits;
        std::stable_sort(splits.begin(), splits.end(),
                         [](const Split &a, const Split &b) { return a.offset < b.offset; });
        std::size_t done = 0;
        for (const Split &s : splits) {
            // With a frame of 100 bytes and splits at 10 (50 ms) and 40 (20 ms), bytes 0 to 9 go
            // first, 10 to 39 after 50 ms and 40 to 99 after another 20 ms. Splits at the same
            // offset send nothing between them and their gaps add up. An offset past the end
            // counts as the end, so its gap falls before the trailer or the hang-up.
            const std::size_t at = std::min(s.offset, frame.size());
            if (at > done) emit(frame.substr(done, at - done));
            done = std::max(done, at);
            pending_gap += s.gap;
        }
        if (done < frame.size()) emit(frame.substr(done));
        if (!behaviour.trailer.empty()) emit(behaviour.trailer);
    }

    // A step of its own, without bytes. For a silent behaviour without prefixes it is the only
    // step and waits the initial delay.
    if (behaviour.hang_up) plan.push_back(Step{.delay = pending_gap, .hang_up = true});
    return plan;
}

namespace {

// A whole number from min to max, nothing else around it.
std::optional<int> whole_number(std::string_view text, int min, int max) {
    int value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the test of ptr is what refuses
    // "2x"; a number too large for int is reported in ec.
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

// Seconds with at most three decimals, above 0 and up to 3600.
std::optional<milliseconds> seconds(std::string_view text) {
    const auto point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
    // "2" and "2.5" pass; ".5", "2." and "2.5000" do not.
    if (whole.empty() || fraction.size() > 3 || (point != std::string_view::npos && fraction.empty()))
        return std::nullopt;
    const auto s = whole_number(whole, 0, 3600);
    if (!s) return std::nullopt;
    int ms = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        // Missing decimals count as zeros: "2.5" gives the digits 5, 0, 0, so 500 ms and a total
        // of 2500.
        const char c = i < fraction.size() ? fraction[i] : '0';
        if (c < '0' || c > '9') return std::nullopt;
        ms = ms * 10 + (c - '0');
    }
    const milliseconds total{*s * 1000LL + ms};
    // "0.000" and "3600.001" pass the checks above and are refused here.
    if (total <= milliseconds{0} || total > std::chrono::seconds{3600}) return std::nullopt;
    return total;
}

}  // namespace

std::optional<CommandFault> parse_fault(std::string_view text, std::string &error) {
    const std::string usage = "use COMANDO:TIPO[:QUANTAS], por exemplo EnviarDadosVenda:busy=2:1";
    const auto first = text.find(':');
    if (first == std::string_view::npos) {
        error = "falha sem tipo; " + usage;
        return std::nullopt;
    }
    CommandFault fault;
    fault.command = std::string(text.substr(0, first));
    // The exported name of the code change differs from its request's.
    if (fault.command == "TrocarCodigoDeAtivacao") fault.command = "TrocarCodigoDeAtivacaoSAT";
    // A negative count marks a name that is no command. The test follows the renaming, so both
    // names of the code change get through.
    if (argument_count(fault.command) < 0) {
        error =
            "comando desconhecido na falha; o COMANDO é um dos dezesseis comandos do SAT, por exemplo "
            "EnviarDadosVenda";
        return std::nullopt;
    }
    const std::string_view rest = text.substr(first + 1);
    const auto second = rest.find(':');
    const std::string_view kind = rest.substr(0, second);
    const auto eq = kind.find('=');
    const std::string_view name = kind.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : kind.substr(eq + 1);
    const bool has_value = eq != std::string_view::npos;

    // The row must also agree on whether a value is given: "busy" and "silent=1" find none, while
    // "busy=" finds its row and gets the more exact message about N below.
    const FaultKindRow *row = nullptr;
    for (const FaultKindRow &r : FAULT_KINDS)
        if (r.name == name && has_value == !r.value.empty()) row = &r;
    if (!row) {
        std::string kinds;
        for (std::size_t i = 0; i < std::size(FAULT_KINDS); ++i) {
            const FaultKindRow &r = FAULT_KINDS[i];
            kinds += i == 0 ? "" : i + 1 == std::size(FAULT_KINDS) ? " e " : ", ";
            kinds += std::string(r.name) + (r.value.empty() ? "" : "=" + std::string(r.value));
        }
        error = "tipo de falha desconhecido; os tipos são " + kinds;
        return std::nullopt;
    }
    fault.kind = row->kind;
    if (row->kind == CommandFault::Kind::late) {
        const auto s = seconds(value);
        if (!s) {
            error = "late=SEGUNDOS pede de 0.001 a 3600 segundos, com até três decimais (late=2.5)";
            return std::nullopt;
        }
        fault.late = *s;
    } else if (row->kind == CommandFault::Kind::busy) {
        const auto n = whole_number(value, 1, 1000);
        if (!n) {
            error = "busy=N pede um número inteiro de 1 a 1000 (busy=2)";
            return std::nullopt;
        }
        fault.busy = *n;
    }

    // Without a second colon the default of one call stands. A third colon stays inside the count,
    // so "busy=2:1:3" fails on "1:3".
    if (second != std::string_view::npos) {
        const std::string_view count = rest.substr(second + 1);
        if (count == "*") {
            fault.count = std::nullopt;
        } else if (const auto n = whole_number(count, 1, 1000000)) {
            fault.count = *n;
        } else {
            error = "QUANTAS é um número inteiro de 1 a 1000000 ou * (todas as chamadas)";
            return std::nullopt;
        }
    }
    return fault;
}

std::string fault_kinds_help() {
    constexpr std::size_t column = 17;  // "  late=SEGUNDOS  " and the rows under it
    std::string out;
    for (const FaultKindRow &r : FAULT_KINDS) {
        std::string label = "  " + std::string(r.name) + (r.value.empty() ? "" : "=" + std::string(r.value));
        // The longest label now, "  late=SEGUNDOS", has 15 characters and gets two spaces. A label
        // that outgrew the column would still be parted from its text by one.
        label.resize(std::max(column, label.size() + 1), ' ');
        out += label;
        for (const char c : r.help) out += c == '\n' ? "\n" + std::string(column, ' ') : std::string(1, c);
        out += '\n';
    }
    return out;
}

}  // namespace ziduve::emu
