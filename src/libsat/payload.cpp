// The cancellation and the log extraction, which decode the Base64 document
// of their reply for Base64ToAscii.
#include <cstring>

#include "libsat/commands.h"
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

void ziduve::decode_to_payload(const char *text) {
    payload_written.write(lastbase64EncData, 0, [text](unsigned char *at) {
        const int32_t n = decode_base64_text(at, text, std::strlen(text));
        return static_cast<std::size_t>(n) + 1;  // and its terminator
    });
}

bool ziduve::payload_extent_holds() { return payload_written.zero_beyond(lastbase64EncData); }

void ziduve::finish_cancel_reply() {
    if (const char *sixth = nth_pipe(buffer.reply_text, 6)) decode_field_behind(sixth);
}

void ziduve::finish_log_reply() {
    // The whole buffer reads as zero bytes afterwards; only the part that
    // was ever written needs the clearing.
    payload_written.clear(lastbase64EncData);
    const char *fifth = nth_pipe(buffer.reply_text, 5);
    if (fifth && reply_code(buffer.reply_text) == 15000) decode_field_behind(fifth);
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

    finish_log_reply();
    return buffer.reply_text;
}

ZIDUVE_API const char *ZIDUVE_CALL Base64ToAscii(void) { return reinterpret_cast<const char *>(lastbase64EncData); }

}  // extern "C"
