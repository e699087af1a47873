// The cancellation and the log extraction, which decode the Base64 document
// of their reply for Base64ToAscii.
#include <cstring>

#include "libsat/call_frame.h"
#include "ziduve.h"

using namespace ziduve;

namespace ziduve {
unsigned char lastbase64EncData[DECODED_PAYLOAD_SIZE];
}

namespace {

// How far the decoded-payload buffer may hold other than zero bytes: it is
// zero at load, and only decode_to_payload writes it.
WrittenExtent payload_written;

void decode_field_behind(const char *pipe) { decode_to_payload(pipe + 1); }

}  // namespace

std::size_t ziduve::decode_to_payload(const char *text) { return decode_to_payload(text, std::strlen(text)); }

std::size_t ziduve::decode_to_payload(const char *text, std::size_t length) {
    return payload_written.write(lastbase64EncData, 0, [text, length](unsigned char *at) {
        const int32_t n = decode_base64_text(at, text, length);
        return static_cast<std::size_t>(n) + 1;  // and its terminator
    });
}

std::size_t ziduve::decode_within_to_payload(const char *text, std::size_t room) {
    return payload_written.write(lastbase64EncData, 0, [text, room](unsigned char *at) {
        return static_cast<std::size_t>(decode_base64_within(at, text, room)) + 1;
    });
}

bool ziduve::payload_extent_holds() { return payload_written.zero_beyond(lastbase64EncData); }

void ziduve::finish_cancel_reply() {
    if (const char *sixth = nth_pipe(buffer.reply_text, 6)) decode_field_behind(sixth);
}

void ziduve::finish_log_reply(std::size_t received) {
    // The buffer reads as a zero-filled one that the log was decoded into:
    // what the decoding writes needs no clearing, only what it leaves of
    // the older content.
    std::size_t decoded = 0;
    const char *fifth = nth_pipe(buffer.reply_text, 5);
    // The reply is terminated where it was received, or before: the log
    // need not be measured before its decoding (it is megabytes long).
    if (fifth && reply_code(buffer.reply_text) == 15000) {
        const auto field = static_cast<std::size_t>(fifth + 1 - buffer.reply_text);
        decoded = decode_within_to_payload(fifth + 1, received - field);
    }
    payload_written.clear_from(lastbase64EncData, decoded);
}

extern "C" {

ZIDUVE_API const char *ZIDUVE_CALL CancelarUltimaVenda(int sessao, const char *codigoDeAtivacao, const char *chave,
                                                       const char *dadosCancelamento) {
    CallFrame call(commands::CancelarUltimaVenda, sessao);
    if (!call.accept({codigoDeAtivacao, dadosCancelamento})) return nullptr;
    const char *dados = call.begin_with_copy(dadosCancelamento);
    if (dados == nullptr) return call.result();
    log_event(TAG_LIB_SAT, LEVEL_INFO, "%s:%d (args=codigoDeAtivacao=%.20s, chave=%.47s, dadosCancelamento=%s)",
              call.name(), sessao, masked(codigoDeAtivacao), or_empty(chave), dados);
    if (!call.exchange(call.format("%06d|%s|%s|%s|%s", sessao, call.name(), codigoDeAtivacao, or_empty(chave), dados)))
        return call.result();

    finish_cancel_reply();
    if (config.log_level >= 2)
        log_event(TAG_SAT_LIB, LEVEL_INFO, "%s:%d:lvl 2 mensagem recebida (%s)", call.name(), buffer.session_number,
                  buffer.reply_text);
    return buffer.reply_text;
}

ZIDUVE_API const char *ZIDUVE_CALL ExtrairLogs(int sessao, const char *CodigoAtivacao) {
    CallFrame call(commands::ExtrairLogs, sessao);
    if (!call.accept({CodigoAtivacao})) return nullptr;
    call.begin();
    log_event(TAG_LIB_SAT, LEVEL_INFO, "%s:%d (args=CodigoAtivacao=%.20s)", call.name(), sessao,
              masked(CodigoAtivacao));
    if (!call.exchange(call.format("%06d|%s|%s", sessao, call.name(), CodigoAtivacao))) return call.result();

    finish_log_reply(reply_length());
    return buffer.reply_text;
}

ZIDUVE_API const char *ZIDUVE_CALL Base64ToAscii(void) { return reinterpret_cast<const char *>(lastbase64EncData); }

}  // extern "C"
