// The exchange engine: one request to the device and its reply.
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "commusb/commusb.h"
#include "commusb/reply_area.h"
#include "commusb/reply_frames.h"
#include "protocolo/protocolo.h"
#include "utils/utils.h"

namespace ziduve {

namespace {

// What the engine keeps for the library's lifetime, in static storage: the
// sequence counter and the frame record, whose header fields the codec
// fills. The request goes from request_text straight into frame_out, and
// the reply is checked and kept where it was read, in reply_text: neither
// passes through the records' megabyte data areas.
struct EngineState {
    uint8_t sequence;  // of the next request frame
    FrameRecord protocol;
};
EngineState engine;

void clear_protocol() {
    FrameRecord &protocol = engine.protocol;
    protocol.type = protocol.seq = 0;
    protocol.request.reserved[0] = protocol.request.reserved[1] = 0;
    protocol.request.length = 0;
    protocol.hdr_byte2 = protocol.hdr_byte3 = protocol.hdr_byte4 = 0;
    protocol.hdr_word = protocol.reply_length = 0;
    protocol.reply_checksum = 0;
}

// Reads the decimal number at the start of the length bytes of text, as
// strtol with base 10 reads it from a copy terminated behind them ("%d"
// rules: leading blanks and a sign allowed). A number beyond the int range
// saturates.
bool leading_number(const char *text, std::size_t length, int32_t *number) {
    std::size_t i = 0;
    while (i < length && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= length || text[i] < '0' || text[i] > '9') return false;
    constexpr int64_t beyond = static_cast<int64_t>(INT32_MAX) + 1;
    int64_t v = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > beyond) v = beyond;
    }
    if (negative) v = -v;
    *number = v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
    return true;
}

// Copies the field that starts at *cursor (up to the next "|" or the end)
// into out, cut to capacity - 1 characters; moves the cursor behind it.
// Returns false for an empty field, which ends the split.
bool take_field(const char **cursor, char *out, std::size_t capacity) {
    const char *start = *cursor;
    const char *bar = std::strchr(start, '|');
    const std::size_t length = bar ? static_cast<std::size_t>(bar - start) : std::strlen(start);
    if (length == 0) return false;
    const std::size_t kept = length < capacity - 1 ? length : capacity - 1;
    std::memcpy(out, start, kept);
    out[kept] = '\0';
    *cursor = bar ? bar + 1 : start + length;
    return true;
}

void log_received(const CommandBuffer *record, bool with_cccc) {
    char eeeee[6] = "";
    char cccc[5] = "";
    char mensagem[256] = "";

    // The first field must be a number directly followed by "|".
    const char *cursor = record->reply_text;
    char *end = nullptr;
    std::strtol(cursor, &end, 10);
    if (end != cursor && *end == '|') {
        cursor = end + 1;
        if (take_field(&cursor, eeeee, sizeof eeeee) && (!with_cccc || take_field(&cursor, cccc, sizeof cccc)))
            take_field(&cursor, mensagem, sizeof mensagem);
    }

    if (!logging_on()) return;
    if (with_cccc) {
        if (config.log_level == 1)
            log_event(TAG_SAT_LIB, LEVEL_INFO, "%s:%d mensagem recebida (EEEEE=%s; CCCC=%s; mensagem=%s)",
                      record->command_name, record->session_number, eeeee, cccc, mensagem);
    } else if (config.log_level == 1) {
        log_event(TAG_SAT_LIB, LEVEL_INFO, "%s:%d mensagem recebida (EEEEE=%s; mensagem=%s)", record->command_name,
                  record->session_number, eeeee, mensagem);
    } else {
        log_event(TAG_SAT_LIB, LEVEL_INFO, "%s:%d mensagem recebida (%s)", record->command_name, record->session_number,
                  record->reply_text);
    }
}

ExchangeResult fail(CommandBuffer *record, const char *text, int32_t code, ExchangeResult result, const char *message) {
    std::memset(record->error_text, 0, sizeof record->error_text);
    std::strncpy(record->error_text, text, sizeof record->error_text - 1);
    record->error_code = code;
    log_event(TAG_LIB, LEVEL_ERRO, "%s:%d %s", record->command_name, record->session_number, message);
    return result;
}

ExchangeResult fail(CommandBuffer *record, ExchangeResult result) {
    const char *text = result == ExchangeResult::request_too_long ? TEXT_REQUEST_TOO_LONG : TEXT_TIMEOUT;
    return fail(record, text, code_of(result), result, describe(result));
}

// The port manager could not open a port; error_code keeps its result. The
// result text is the same either way; the log says when another process
// holds it.
ExchangeResult fail_open(CommandBuffer *record, PortResult port_result) {
    return fail(record, TEXT_OPEN_FAILED, code_of(port_result), ExchangeResult::open_failed, describe(port_result));
}

// A short read ends the exchange: a timeout when the budget ran out exactly,
// a receive failure when it overran.
ExchangeResult fail_short_read(CommandBuffer *record, int32_t budget_left) {
    return fail(record, budget_left == 0 ? ExchangeResult::timeout : ExchangeResult::short_read);
}

}  // namespace

void clear_record(CommandBuffer *record) {
    clear_record_but_reply(record);
    record->reply_written.clear(record->reply_text);
}

void clear_record_but_reply(CommandBuffer *record) {
    record->request_written.clear(record->request_text);
    record->frame_written.clear(record->frame_out);
    std::memset(record->command_name, 0, sizeof record->command_name);
    record->session_number = record->timeout_seconds = record->error_code = 0;
    std::memset(record->error_text, 0, sizeof record->error_text);
}

bool extents_hold(const CommandBuffer *record) {
    return record->request_written.zero_beyond(record->request_text) &&
           record->reply_written.zero_beyond(record->reply_text) &&
           record->frame_written.zero_beyond(record->frame_out);
}

uint32_t reply_length() { return reply_area::accepted_length(); }

const char *describe(ExchangeResult result) {
    switch (result) {
    case ExchangeResult::write_failed: return "falha na conexao com o dispositivo.";
    case ExchangeResult::short_read: return "falha no recebimento dos dados do dispositivo.";
    case ExchangeResult::request_too_long: return "requisicao maior que o limite do protocolo.";
    case ExchangeResult::timeout: return "timeout na comunicacao com o dispositivo.";
    case ExchangeResult::ok:
    case ExchangeResult::open_failed:
    case ExchangeResult::short_write: break;
    }
    return "erro desconhecido.";
}

namespace {

// A read budget: at least the command's configured seconds, in
// milliseconds of the monotonic clock spent in its reads.
struct ReadBudget {
    int32_t *seconds;  // whole seconds left, lowered in place
    int32_t configured;
    int64_t used_ms;

    bool spent() const { return *seconds <= 0; }
};

// Drops count bytes from the front of the window.
void drop_front(CommandBuffer *record, Window *w, std::size_t count) {
    if (count >= w->size()) {
        w->head_length = w->have = 0;
        return;
    }
    const std::size_t from_head = count < w->head_length ? count : w->head_length;
    std::memmove(w->head, w->head + from_head, w->head_length - from_head);
    w->head_length -= from_head;
    const std::size_t from_area = count - from_head;
    if (from_area > 0) {
        w->have -= from_area;
        reply_area::move_to_front(record, from_area, w->have);
    }
}

// Drops the frame start at the front, up to the next SOH: the next frame
// may begin inside noise or a frame that failed its tests.
void resync(CommandBuffer *record, Window *w) {
    const auto *area = reinterpret_cast<const uint8_t *>(record->reply_text);
    std::size_t next = 1;
    while (next < w->size() && w->at(area, next) != FRAME_SOH) ++next;
    drop_front(record, w, next);
}

// Moves bytes from reply_text into head until it holds a header (or all
// there is); the rest moves to the start of reply_text.
void fill_head(CommandBuffer *record, Window *w) {
    const std::size_t take = REPLY_HEADER_SIZE - w->head_length < w->have ? REPLY_HEADER_SIZE - w->head_length
                                                                          : w->have;
    if (take == 0) return;
    std::memcpy(w->head + w->head_length, record->reply_text, take);
    w->head_length += take;
    w->have -= take;
    reply_area::move_to_front(record, take, w->have);
}

// The body's leading session number, and its result code when it has one,
// read from the reply as the host gets it: its text up to the first NUL
// byte. A number or a code behind a NUL is none that the host would see.
struct ReplyIds {
    bool numbered;
    bool whole_text;  // no NUL byte in the body: the host gets all of it
    int32_t session;
    int32_t code;
};

ReplyIds reply_ids(const char *body, std::size_t length) {
    const std::size_t text = strnlen(body, length);
    ReplyIds ids{false, text == length, 0, 0};
    ids.numbered = leading_number(body, text, &ids.session);
    const void *bar = std::memchr(body, '|', text);
    if (ids.numbered && bar != nullptr) {
        const char *second = static_cast<const char *>(bar) + 1;
        leading_number(second, text - static_cast<std::size_t>(second - body), &ids.code);
    }
    return ids;
}

// Whether a good data frame is this call's reply. Every reply is numbered
// (a good frame without a leading number is noise). The recovery queries
// take only a reply that is text throughout: a sale's late reply, packed
// behind its fields, answers for the session too, but its host would get
// the fields and a few bytes of the packed part; the device's own answer,
// the stored reply whole, follows it.
bool answers(const ExchangeCall &call, const CommandBuffer *record, const ReplyIds &ids) {
    if (!ids.numbered) return false;
    switch (call.match) {
    case ReplyMatch::own_session: return ids.session == record->session_number;
    case ReplyMatch::own_or_asked_session:
        return ids.whole_text && (ids.session == record->session_number || ids.session == call.asked_session);
    case ReplyMatch::fiscal_session: {
        const int32_t family = ids.code / 1000;
        return ids.whole_text && (family == 6 || family == 7 || family == 19);
    }
    }
    return false;
}

// Where to go on once the frame at the front of the window cannot be whole
// yet (a false start in noise): the first whole good frame behind it that
// is this call's reply, else one that ends where the window ends (what the
// device sent last before its line went quiet), else, with any_frame, the
// first whole good frame. 0 when there is none. A frame that is not the
// call's reply and does not end the window may be bytes inside a body
// still arriving (compressed data holds a good frame by chance now and
// then): it alone does not end a wait.
std::size_t frame_to_go_on_with(const Window &w, const CommandBuffer *record, const ExchangeCall &call,
                                bool any_frame) {
    const auto *area = reinterpret_cast<const uint8_t *>(record->reply_text);
    std::size_t first = 0;
    std::size_t ending_the_window = 0;
    for (std::size_t p = complete_frame_after(w, area, 0, &engine.protocol); p != 0;
         p = complete_frame_after(w, area, p, &engine.protocol)) {
        uint32_t length = 0;
        header_at(w, area, p, &engine.protocol, &length);
        if (first == 0) first = p;
        if (ending_the_window == 0 && w.size() - p == REPLY_HEADER_SIZE + length + CHECKSUM_SIZE) ending_the_window = p;
        // Behind the front frame's header, so the body lies in the area.
        const char *body = record->reply_text + (p + REPLY_HEADER_SIZE - w.head_length);
        if (answers(call, record, reply_ids(body, length))) return p;
    }
    if (ending_the_window != 0) return ending_the_window;
    return any_frame ? first : 0;
}

struct StallContext {
    CommandBuffer *record;
    Window *window;
    const ExchangeCall *call;
};

// Reads up to count more bytes behind the window within the budget. A read
// that stalls stops as soon as the window holds, behind its first byte, the
// call's reply or a frame that ends it (frame_to_go_on_with): the frame
// under test was a false start in noise.
uint32_t read_more(CommandBuffer *record, Window *w, uint32_t count, ReadBudget *budget,
                   const ExchangeCall *watch_for_frames) {
    if (budget->spent()) return 0;
    StallContext context{record, w, watch_for_frames};
    const ReadStallCheck stall{[](void *c, uint32_t got) {
                                   auto *s = static_cast<StallContext *>(c);
                                   Window probe = *s->window;
                                   probe.have += got;
                                   return frame_to_go_on_with(probe, s->record, *s->call, false) != 0;
                               },
                               &context};
    int64_t left_ms = static_cast<int64_t>(budget->configured) * 1000 - budget->used_ms;
    const int64_t given = left_ms;
    const auto got = static_cast<uint32_t>(reply_area::take(record, w->have, [&](char *at) {
        return read_serial_block_ms(reinterpret_cast<uint8_t *>(at), comm_config.handle, count, &left_ms,
                                    watch_for_frames != nullptr ? &stall : nullptr);
    }));
    budget->used_ms += given - left_ms;
    const int64_t whole = budget->used_ms / 1000;
    *budget->seconds = budget->configured - static_cast<int32_t>(whole < INT32_MAX ? whole : INT32_MAX);
    w->have += got;
    return got;
}

// sendto_serial but for what happens to a line that hung up.
ExchangeResult exchange(CommandBuffer *record, int32_t length, const ExchangeCall &call) {
    FrameRecord &protocol = engine.protocol;
    clear_protocol();
    reply_area::begin_exchange(record);
    protocol.type = FRAME_SOH;
    protocol.seq = engine.sequence++;  // taken by every call, whatever follows

    // A request whose frame would not fit frame_out is never sent.
    if (length < 0 || static_cast<std::size_t>(length) > MAX_REQUEST_LENGTH)
        return fail(record, ExchangeResult::request_too_long);

    protocol.request.length = static_cast<uint32_t>(length);

    if (comm_config.handle == nullptr) {
        const PortResult r = find_comm();
        if (r != PortResult::ok) return fail_open(record, r);
    }

    // Whatever an earlier exchange left in the port (a late reply, bytes
    // behind a reply) would be read as this request's reply, or spoil its
    // header. Nothing the device sends for this request has come yet.
    if (const uint32_t stale = discard_comm_input(); stale > 0)
        log_event(TAG_LIB, LEVEL_INFO, "%s:%d %u bytes pendentes descartados antes do envio.", record->command_name,
                  record->session_number, static_cast<unsigned>(stale));

    const auto n = static_cast<int32_t>(record->frame_written.write(record->frame_out, 0, [&](uint8_t *at) {
        return encode_request(protocol.seq, reinterpret_cast<const uint8_t *>(record->request_text),
                              protocol.request.length, at);
    }));
    const int32_t w = write_serial_block(record->frame_out, comm_config.handle, static_cast<uint32_t>(n));
    if (w < 0) {
        // A port that takes no bytes may be dead for good (the device was
        // unplugged and has come back under the same name): it is reopened
        // for the next command, or, with keep_open 0, closed so that the
        // next command opens it anew instead of failing on it forever.
        if (config.keep_open != 0) find_comm();
        else close_comm();
        return fail(record, ExchangeResult::write_failed);
    }
    if (w != n) return fail(record, ExchangeResult::short_write);

    if (logging_on())
        log_event(TAG_LIB_SAT, LEVEL_INFO, "%s:%d mensagem enviada (pid=%d)", record->command_name,
                  record->session_number, static_cast<int>(process_id()));

    const auto *area = reinterpret_cast<const uint8_t *>(record->reply_text);
    int32_t body_seconds = record->timeout_seconds;
    ReadBudget header_budget{&record->timeout_seconds, record->timeout_seconds, 0};
    ReadBudget body_budget{&body_seconds, body_seconds, 0};
    Window window{{}, 0, 0};
    for (;;) {
        clear_protocol();

        // The header of the frame under test, in head.
        if (window.size() < REPLY_HEADER_SIZE)
            read_more(record, &window, static_cast<uint32_t>(REPLY_HEADER_SIZE - window.size()), &header_budget,
                      nullptr);
        fill_head(record, &window);
        if (window.head_length < REPLY_HEADER_SIZE) return fail_short_read(record, record->timeout_seconds);
        uint32_t body_length = 0;
        if (!header_at(window, area, 0, &engine.protocol, &body_length)) {
            // Noise, a control frame (ACK, DC1, NAK, SYN), a header that
            // declares more than the area holds: read past to the next SOH.
            resync(record, &window);
            continue;
        }

        // The body and its checksum, to the start of reply_text.
        const uint32_t wanted = body_length + 1;
        if (window.have < wanted)
            read_more(record, &window, static_cast<uint32_t>(wanted - window.have), &body_budget, &call);
        if (window.have < wanted) {
            // The body did not come whole: the header may have been a false
            // start in noise, with a whole frame behind it.
            const std::size_t next = frame_to_go_on_with(window, record, call, true);
            if (next == 0) return fail_short_read(record, body_seconds);
            drop_front(record, &window, next);
            continue;
        }

        protocol.reply_checksum = area[body_length];
        if (window.sum(area, 1, REPLY_HEADER_SIZE - 1 + body_length) != protocol.reply_checksum) {
            resync(record, &window);
            continue;
        }

        const ReplyIds ids = reply_ids(record->reply_text, body_length);
        if (!ids.numbered) {
            // A good frame without a leading number (an empty one, a body of
            // line noise) is noise that passed the checksum: the next frame
            // may begin inside it.
            resync(record, &window);
            continue;
        }
        if (answers(call, record, ids)) {
            // Bytes read behind the frame belong to none that is wanted.
            window.have = body_length;
            break;
        }
        // A late reply to an earlier request: dropped without purging, the
        // next frame read at once. Its content stays out of the log.
        log_event(TAG_LIB, LEVEL_INFO, "%s:%d resposta atrasada de outra sessao descartada (sessao=%d, %u bytes).",
                  record->command_name, record->session_number, ids.session,
                  static_cast<unsigned>(REPLY_HEADER_SIZE + wanted));
        drop_front(record, &window, REPLY_HEADER_SIZE + wanted);
    }
    const uint32_t body_length = static_cast<uint32_t>(window.have);

    // Zero bytes behind the body, its checksum's place included (or only a
    // terminator, for a caller that rewrites the reply).
    reply_area::accept(record, body_length, call.tail);

    log_received(record, call.logs_own_reply);
    if (config.keep_open == 0) close_comm();
    return ExchangeResult::ok;
}

}  // namespace

ExchangeResult sendto_serial(CommandBuffer *record, int32_t length, const ExchangeCall &call) {
    const ExchangeResult result = exchange(record, length, call);
    if (result != ExchangeResult::ok) reply_area::fail(record);
    // A line that hung up stays dead, and an open handle on it keeps the
    // device's node taken (a replugged device would come back under another
    // name): it is let go whatever keep_open says, so that the next command
    // opens the port anew by its name, or searches again.
    // With keep_open 0 the port is shared with other programs between
    // commands: a failed command lets it go too, after its failure line.
    if (comm_hung_up() || (config.keep_open == 0 && comm_config.handle != nullptr)) close_comm();
    return result;
}

}  // namespace ziduve
