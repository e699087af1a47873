// The exchange engine: one request to the device and its reply.
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "commusb/commusb.h"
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
    uint32_t accepted_length;  // body length of the last accepted reply
    // How far from its start reply_text holds bytes of the current frame:
    // whatever lies behind may be an earlier frame's or an earlier reply's.
    std::size_t reply_fresh;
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

// Reads count bytes of a reply frame into reply_text from offset on.
uint32_t read_reply_bytes(CommandBuffer *record, std::size_t offset, uint32_t count, int32_t *budget) {
    const auto got = static_cast<uint32_t>(record->reply_written.write(record->reply_text, offset, [&](char *at) {
        return read_serial_block(reinterpret_cast<uint8_t *>(at), comm_config.handle, count, budget);
    }));
    engine.reply_fresh = offset + got;
    return got;
}

bool is_session_less(const char *command) {
    return std::strcmp(command, "ConsultarNumeroSessao") == 0 ||
           std::strcmp(command, "ConsultarUltimaSessaoFiscal") == 0;
}

bool logs_own_reply(const char *command) {
    return std::strcmp(command, "EnviarDadosVenda") == 0 || std::strcmp(command, "CancelarUltimaVenda") == 0;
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

void log_received(const CommandBuffer *record) {
    char eeeee[6] = "";
    char cccc[5] = "";
    char mensagem[256] = "";
    const bool with_cccc = logs_own_reply(record->command_name);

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

int32_t fail(CommandBuffer *record, const char *text, int32_t code, int32_t result, const char *message) {
    std::memset(record->error_text, 0, sizeof record->error_text);
    std::strncpy(record->error_text, text, sizeof record->error_text - 1);
    record->error_code = code;
    log_event(TAG_LIB, LEVEL_ERRO, "%s:%d %s", record->command_name, record->session_number, message);
    return result;
}

int32_t fail(CommandBuffer *record, int32_t code) {
    const char *text = code == EXCHANGE_REQUEST_TOO_LONG ? TEXT_REQUEST_TOO_LONG : TEXT_TIMEOUT;
    return fail(record, text, code, code, failure_message(code));
}

// The port manager could not open a port (its result in code). The result
// text is the same either way; the log says when another process holds it.
int32_t fail_open(CommandBuffer *record, int32_t code) {
    const char *message = comm_config.open_failure == OpenFailure::in_use ? MESSAGE_PORT_IN_USE : failure_message(code);
    return fail(record, TEXT_OPEN_FAILED, code, EXCHANGE_OPEN_FAILED, message);
}

// A short read ends the exchange: a timeout when the budget ran out exactly,
// a receive failure when it overran.
int32_t fail_short_read(CommandBuffer *record, int32_t budget_left) {
    return fail(record, budget_left == 0 ? EXCHANGE_TIMEOUT : EXCHANGE_SHORT_READ);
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

uint32_t reply_length() { return engine.accepted_length; }

const char *failure_message(int32_t code) {
    switch (code) {
    case EXCHANGE_WRITE_FAILED: return "falha na conexao com o dispositivo.";
    case EXCHANGE_SHORT_READ: return "falha no recebimento dos dados do dispositivo.";
    case EXCHANGE_NO_SESSION: return "falha no protocolo de comunicacao.";
    case EXCHANGE_REQUEST_TOO_LONG: return "requisicao maior que o limite do protocolo.";
    case EXCHANGE_TIMEOUT: return "timeout na comunicacao com o dispositivo.";
    default: return "erro desconhecido.";
    }
}

namespace {

// sendto_serial but for what happens to a line that hung up.
int32_t exchange(CommandBuffer *record, int32_t length, ReplyTail tail) {
    FrameRecord &protocol = engine.protocol;
    clear_protocol();
    engine.accepted_length = 0;
    engine.reply_fresh = 0;
    protocol.type = FRAME_SOH;
    protocol.seq = engine.sequence++;  // taken by every call, whatever follows

    // A request whose frame would not fit frame_out is never sent.
    if (length < 0 || static_cast<std::size_t>(length) > MAX_REQUEST_LENGTH)
        return fail(record, EXCHANGE_REQUEST_TOO_LONG);

    protocol.request.length = static_cast<uint32_t>(length);

    if (comm_config.handle == nullptr) {
        const int32_t r = find_comm();
        if (r != PORT_OK) return fail_open(record, r);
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
        return fail(record, EXCHANGE_WRITE_FAILED);
    }
    if (w != n) return fail(record, EXCHANGE_SHORT_WRITE);

    if (logging_on())
        log_event(TAG_LIB_SAT, LEVEL_INFO, "%s:%d mensagem enviada (pid=%d)", record->command_name,
                  record->session_number, static_cast<int>(process_id()));

    const auto *area = reinterpret_cast<const uint8_t *>(record->reply_text);
    int32_t body_budget = record->timeout_seconds;
    for (;;) {
        // Each frame is read over the last one; what it does not overwrite
        // is cleared once the exchange ends.
        clear_protocol();

        // A complete read is taken even when it used up the last second of
        // its budget: the reply arrived in time.
        const uint32_t header = read_reply_bytes(record, 0, REPLY_HEADER_SIZE, &record->timeout_seconds);
        if (header != REPLY_HEADER_SIZE) return fail_short_read(record, record->timeout_seconds);

        if (decode_header(area, &protocol) != FRAME_SOH || protocol.reply_length > MAX_REPLY_BODY) {
            purge_comm();
            continue;
        }

        // The body and its checksum go over the header, to the start of
        // reply_text where the reply is kept: a reply of megabytes is not
        // moved once read. The header's part of the checksum is taken first.
        const uint8_t header_sum = checksum8(area + 1, REPLY_HEADER_SIZE - 1);
        const uint32_t wanted = protocol.reply_length + 1;
        const uint32_t body = read_reply_bytes(record, 0, wanted, &body_budget);
        // A short body leaves the rest of the header behind it.
        if (engine.reply_fresh < REPLY_HEADER_SIZE) engine.reply_fresh = REPLY_HEADER_SIZE;
        if (body != wanted) return fail_short_read(record, body_budget);

        protocol.reply_checksum = area[protocol.reply_length];
        if (checksum8(area, protocol.reply_length, header_sum) != protocol.reply_checksum) {
            purge_comm();
            continue;
        }

        if (is_session_less(record->command_name)) break;
        int32_t reply_session = 0;
        if (!leading_number(record->reply_text, protocol.reply_length, &reply_session))
            return fail(record, EXCHANGE_NO_SESSION);
        if (reply_session == record->session_number) break;
        // A late reply to an earlier request: dropped, the next frame read at once.
    }

    // Zero bytes behind the body, its checksum's place included: the content
    // of a clearing followed by a copy of the body, without clearing the
    // bytes that the body overwrites.
    if (tail == ReplyTail::cleared) {
        record->reply_written.clear_from(record->reply_text, protocol.reply_length);
    } else {
        record->reply_written.write(record->reply_text, protocol.reply_length, [](char *at) {
            *at = '\0';
            return 1;
        });
    }
    engine.accepted_length = protocol.reply_length;

    log_received(record);
    if (config.keep_open == 0) close_comm();
    return EXCHANGE_OK;
}

}  // namespace

int32_t sendto_serial(CommandBuffer *record, int32_t length, ReplyTail tail) {
    const int32_t result = exchange(record, length, tail);
    // A failed exchange leaves its partial frame and zero bytes behind it.
    if (result != EXCHANGE_OK) record->reply_written.clear_from(record->reply_text, engine.reply_fresh);
    // A line that hung up stays dead, and an open handle on it keeps the
    // device's node taken (a replugged device would come back under another
    // name): it is let go whatever keep_open says, so that the next command
    // opens the port anew by its name, or searches again.
    if (comm_hung_up()) close_comm();
    return result;
}

}  // namespace ziduve
