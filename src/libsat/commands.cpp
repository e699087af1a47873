// The SAT commands whose reply goes back to the host as it came.
#include <cstring>

#include "libsat/call_frame.h"
#include "ziduve.h"

using namespace ziduve;
namespace cmd = ziduve::commands;

namespace {

// A command whose only argument besides the session number is its
// activation code: the request "%06d|Name|code" and one log line.
const char *send_with_code(const CommandInfo &info, int sessao, const char *code_key, const char *codigo) {
    // The record passed here carries the wire name, timeout and reply rule, so commands sharing
    // this helper can still differ in those. For session 123, BloquearSAT sends
    // "000123|BloquearSAT|" and the code.
    CallFrame call(info, sessao);
    // A refused argument ends the call before begin: nothing is sent and the host gets a null
    // pointer instead of a result text.
    if (!call.accept({codigo})) return nullptr;
    call.begin();
    // The log shows at most 20 characters of the masked code, while the request below carries the
    // code whole.
    log_event(TAG_LIB_SAT, LEVEL_INFO, "%s:%d (args=%s=%.20s)", call.name(), sessao, code_key, masked(codigo));
    call.exchange(call.format("%06d|%s|%s", sessao, call.name(), codigo));
    // The outcome of exchange needs no test here, because result() supplies the text to return
    // after a failed exchange too.
    return call.result();
}

// A command that sends its activation code and a long text through its
// work copy: the request "%06d|Name|code|copy" and one log line.
const char *send_with_copy(const CommandInfo &info, int sessao, const char *codigo, const char *text_key,
                           const char *text) {
    CallFrame call(info, sessao);
    if (!call.accept({codigo, text})) return nullptr;
    // Both the log line and the request must use the copy, not the caller's text. A null copy
    // means that the call has already failed, and result() then holds the answer for the host.
    const char *copy = call.begin_with_copy(text);
    if (copy == nullptr) return call.result();
    log_event(TAG_LIB_SAT, LEVEL_INFO, "%s:%d (args=codigoDeAtivacao=%.20s, %s=%s)", call.name(), sessao,
              masked(codigo), text_key, copy);
    call.exchange(call.format("%06d|%s|%s|%s", sessao, call.name(), codigo, copy));
    return call.result();
}

}  // namespace

extern "C" {

ZIDUVE_API const char *ZIDUVE_CALL AtivarSAT(int sessao, int subComando, const char *codigoDeAtivacao, const char *CNPJ,
                                             int cUF) {
    // subComando is sent but does not appear in the log line.
    CallFrame call(cmd::AtivarSAT, sessao);
    if (!call.accept({codigoDeAtivacao, CNPJ})) return nullptr;
    call.begin();
    log_event(TAG_LIB_SAT, LEVEL_INFO, "%s:%d (args=codigoDeAtivacao=%.20s, CNPJ=%.20s, cUF=%d)", call.name(), sessao,
              masked(codigoDeAtivacao), CNPJ, cUF);
    // cUF is padded to two digits in the request only: 5 goes out as "05" and is logged as 5. The
    // code and CNPJ are sent uncut.
    call.exchange(call.format("%06d|%s|%i|%s|%s|%02d", sessao, call.name(), subComando, codigoDeAtivacao, CNPJ, cUF));
    return call.result();
}

ZIDUVE_API const char *ZIDUVE_CALL TesteFimAFim(int sessao, const char *codigoDeAtivacao, const char *dadosVenda) {
    // "dadosVenda_s" is only the label in the log line; the request holds fields without labels.
    return send_with_copy(cmd::TesteFimAFim, sessao, codigoDeAtivacao, "dadosVenda_s", dadosVenda);
}

ZIDUVE_API const char *ZIDUVE_CALL ConsultarStatusOperacional(int sessao, const char *codigoDeAtivacao) {
    return send_with_code(cmd::ConsultarStatusOperacional, sessao, "codigoDeAtivacao", codigoDeAtivacao);
}

ZIDUVE_API const char *ZIDUVE_CALL ConsultarSAT(int sessao) {
    CallFrame call(cmd::ConsultarSAT, sessao);
    // There is no pointer argument to check, so the call starts at begin without accept.
    call.begin();
    log_event(TAG_LIB_SAT, LEVEL_INFO, "%s:%d (args=none)", call.name(), sessao);
    call.exchange(call.format("%06d|%s", sessao, call.name()));
    return call.result();
}

ZIDUVE_API const char *ZIDUVE_CALL ConfigurarInterfaceDeRede(int sessao, const char *codigoDeAtivacao,
                                                             const char *DadosConfiguracao) {
    return send_with_copy(cmd::ConfigurarInterfaceDeRede, sessao, codigoDeAtivacao, "DadosConfiguracao",
                          DadosConfiguracao);
}

ZIDUVE_API const char *ZIDUVE_CALL ConsultarNumeroSessao(int sessao, const char *CodAtivacao, int numeroSessao) {
    CallFrame call(cmd::ConsultarNumeroSessao, sessao);
    if (!call.accept({CodAtivacao})) return nullptr;
    call.begin();
    log_event(TAG_LIB_SAT, LEVEL_INFO, "%s:%d (args=CodAtivacao=%.20s, numeroSessao=%d)", call.name(), sessao,
              masked(CodAtivacao), numeroSessao);
    // Must come before exchange: this command's record also lets a reply answer under the asked
    // session, and that number has to be known when replies are matched.
    call.ask_about(numeroSessao);
    // Only the call's own session is padded. Session 123 asking about 45 sends
    // "000123|ConsultarNumeroSessao|", the code, then "|45".
    call.exchange(call.format("%06d|%s|%s|%d", sessao, call.name(), CodAtivacao, numeroSessao));
    return call.result();
}

ZIDUVE_API const char *ZIDUVE_CALL ConsultarUltimaSessaoFiscal(int sessao, const char *codigoDeAtivacao) {
    // The request has the common one-code form, but the record selects ReplyMatch::fiscal_session,
    // so the reply is not matched by the own-session rule of the other commands using this helper.
    return send_with_code(cmd::ConsultarUltimaSessaoFiscal, sessao, "codigoDeAtivacao", codigoDeAtivacao);
}

ZIDUVE_API const char *ZIDUVE_CALL AssociarAssinatura(int sessao, const char *codativacao, const char *CNPJvalue,
                                                      const char *assinaturaCNPJs) {
    CallFrame call(cmd::AssociarAssinatura, sessao);
    // codativacao is left out of this check on purpose of the call's form: it is optional and
    // passes through or_empty below.
    if (!call.accept({CNPJvalue, assinaturaCNPJs})) return nullptr;
    call.begin();
    log_event(TAG_LIB_SAT, LEVEL_INFO, "%s:%d (args=codativacao=%.20s, CNPJvalue=%.20s, assinaturaCNPJs=%.400s)",
              call.name(), sessao, masked(codativacao), CNPJvalue, assinaturaCNPJs);
    // The activation code keeps its place between the pipes even when it is empty, so CNPJvalue
    // stays the fourth field. The signature goes out whole, though the log cuts it at 400
    // characters.
    call.exchange(
        call.format("%06d|%s|%s|%s|%s", sessao, call.name(), or_empty(codativacao), CNPJvalue, assinaturaCNPJs));
    return call.result();
}

ZIDUVE_API const char *ZIDUVE_CALL AtualizarSoftwareSAT(int sessao, const char *CodigoAtivacao) {
    return send_with_code(cmd::AtualizarSoftwareSAT, sessao, "CodigoAtivacao", CodigoAtivacao);
}

ZIDUVE_API const char *ZIDUVE_CALL BloquearSAT(int sessao, const char *CodigoAtivacao) {
    return send_with_code(cmd::BloquearSAT, sessao, "CodigoAtivacao", CodigoAtivacao);
}

ZIDUVE_API const char *ZIDUVE_CALL DesbloquearSAT(int sessao, const char *CodigoAtivacao) {
    return send_with_code(cmd::DesbloquearSAT, sessao, "CodigoAtivacao", CodigoAtivacao);
}

ZIDUVE_API const char *ZIDUVE_CALL TrocarCodigoDeAtivacao(int sessao, const char *CodigoAtivacao, int opcao,
                                                          const char *novoCodigo, const char *confNovoCodigo) {
    // The wire name differs from the export: call.name() gives "TrocarCodigoDeAtivacaoSAT", in the
    // log as well as in the request.
    CallFrame call(cmd::TrocarCodigoDeAtivacao, sessao);
    if (!call.accept({CodigoAtivacao, novoCodigo, confNovoCodigo})) return nullptr;
    call.begin();
    // All three codes are secrets and each is masked; a code argument added here needs the same.
    log_event(TAG_LIB_SAT, LEVEL_INFO,
              "%s:%d (args=CodigoAtivacao=%.20s, opcao=%d, novoCodigo=%.20s, confNovoCodigo=%.20s)", call.name(),
              sessao, masked(CodigoAtivacao), opcao, masked(novoCodigo), masked(confNovoCodigo));
    // opcao stands between the current code and the two new ones. Both new codes are sent as
    // given, without being compared here.
    call.exchange(
        call.format("%06d|%s|%s|%i|%s|%s", sessao, call.name(), CodigoAtivacao, opcao, novoCodigo, confNovoCodigo));
    return call.result();
}

ZIDUVE_API const char *ZIDUVE_CALL ComunicarCertificadoICPBRASIL(int sessao, const char *codigoDeAtivacao,
                                                                 const char *Certificado) {
    CallFrame call(cmd::ComunicarCertificadoICPBRASIL, sessao);
    if (!call.accept({codigoDeAtivacao, Certificado})) return nullptr;
    call.begin();
    // Only the certificate's length is logged. strlen may read the text here because accept has
    // already passed it.
    log_event(TAG_LIB_SAT, LEVEL_INFO, "%s:%d (args=codigoDeAtivacao=%.20s, Certificado_s=%ld)", call.name(), sessao,
              masked(codigoDeAtivacao), static_cast<long>(std::strlen(Certificado)));
    // The certificate is formatted straight from the caller's text, without a work copy, so there
    // is no copy failure to handle as in send_with_copy.
    call.exchange(call.format("%06d|%s|%s|%s", sessao, call.name(), codigoDeAtivacao, Certificado));
    return call.result();
}

}  // extern "C"
