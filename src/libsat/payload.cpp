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

void decode_field_behind(const char *pipe) {
    const char *field = pipe + 1;
    decode_base64(lastbase64EncData, field, static_cast<int32_t>(std::strlen(field)));
}

}  // namespace

void ziduve::finish_cancel_reply() {
    if (const char *sixth = nth_pipe(buffer.reply_text, 6)) decode_field_behind(sixth);
}

void ziduve::finish_log_reply() {
    std::memset(lastbase64EncData, 0, sizeof lastbase64EncData);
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
