/*
 * ziduve.h - host interface of the SAT-CF-e device communication library.
 *
 * Every SAT command takes the caller's session number first and returns a
 * pointer to a NUL-terminated text in the library's static storage; the
 * text stays valid until the next command, and the caller neither changes
 * nor frees it. The result is one of:
 *   - the device's reply, "NNNNNN|EEEEE|..." (its session number, its
 *     result code, the fields of the command), exactly as received unless
 *     the command's comment below says otherwise;
 *   - "Erro ao tentar abrir a porta": no port could be opened;
 *   - "Timeout durante a comunicação com o SAT.": the request could not be
 *     written or no reply that answers it came within the command's
 *     timeout (the log says which);
 *   - "Erro: a requisição excede o tamanho máximo aceito pelo SAT.": the
 *     request does not fit a frame, and nothing was sent;
 *   - "Erro: memória insuficiente na biblioteca.": the commands that copy
 *     a long text argument (TesteFimAFim, ConfigurarInterfaceDeRede,
 *     CancelarUltimaVenda, EnviarDadosVenda) could not have the memory;
 *   - NULL, when a text argument that the command needs is NULL (the log
 *     says "(arg=NULL)"); nothing is sent then. Each declaration below says
 *     which text arguments may be NULL; all others must not be.
 *
 * The library serves one call at a time: call it from one thread, or
 * serialise the calls.
 *
 * Configuration is read from "vezivevi.ini" in the current directory when
 * the library is loaded and again at the start of every command.
 */
#ifndef ZIDUVE_H
#define ZIDUVE_H

#include "ziduve_version.h"

#if defined(_WIN32)
#define ZIDUVE_CALL __stdcall
#if defined(ZIDUVE_BUILDING)
#define ZIDUVE_API
#else
#define ZIDUVE_API __declspec(dllimport)
#endif
#else
#define ZIDUVE_CALL
#if defined(ZIDUVE_BUILDING)
#define ZIDUVE_API __attribute__((visibility("default")))
#else
#define ZIDUVE_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The sixteen SAT commands ---------------------------------------- */

/* Activates the device. No text argument may be NULL. */
ZIDUVE_API const char *ZIDUVE_CALL AtivarSAT(int numeroSessao, int subComando, const char *codigoDeAtivacao,
                                             const char *CNPJ, int cUF);

/* Sends a sale document (XML). A 06000 reply comes back with its compressed
 * part unpacked, and its document decoded for Base64ToAscii; a compressed
 * part that does not unpack gives "Erro na compressão dos dados". No text
 * argument may be NULL. */
ZIDUVE_API const char *ZIDUVE_CALL EnviarDadosVenda(int numeroSessao, const char *codigoDeAtivacao,
                                                    const char *dadosVenda);

/* Cancels the last sale. chave may be NULL (sent empty); the reply's
 * document is decoded for Base64ToAscii. */
ZIDUVE_API const char *ZIDUVE_CALL CancelarUltimaVenda(int numeroSessao, const char *codigoDeAtivacao,
                                                       const char *chave, const char *dadosCancelamento);

/* An end-to-end test with a sale document. No text argument may be NULL. */
ZIDUVE_API const char *ZIDUVE_CALL TesteFimAFim(int numeroSessao, const char *codigoDeAtivacao, const char *dadosVenda);

/* The device's operating status. codigoDeAtivacao must not be NULL. */
ZIDUVE_API const char *ZIDUVE_CALL ConsultarStatusOperacional(int numeroSessao, const char *codigoDeAtivacao);

/* Whether the device answers; no activation code. */
ZIDUVE_API const char *ZIDUVE_CALL ConsultarSAT(int numeroSessao);

/* Sets the device's network interface. No text argument may be NULL. */
ZIDUVE_API const char *ZIDUVE_CALL ConfigurarInterfaceDeRede(int numeroSessao, const char *codigoDeAtivacao,
                                                             const char *DadosConfiguracao);

/* The reply that the device gave to session numeroSessao (as the device
 * sent it), or this query's own refusal, with session sessao. A late reply
 * to another command that arrives meanwhile is passed over. CodAtivacao
 * must not be NULL. */
ZIDUVE_API const char *ZIDUVE_CALL ConsultarNumeroSessao(int sessao, const char *CodAtivacao, int numeroSessao);

/* The reply of the last sale or cancellation, or this query's own refusal
 * (19xxx); a late reply of another kind is passed over.
 * codigoDeAtivacao must not be NULL. */
ZIDUVE_API const char *ZIDUVE_CALL ConsultarUltimaSessaoFiscal(int numeroSessao, const char *codigoDeAtivacao);

/* Registers the signature of the software house. codativacao may be NULL
 * (sent empty); CNPJvalue and assinaturaCNPJs must not be. */
ZIDUVE_API const char *ZIDUVE_CALL AssociarAssinatura(int numeroSessao, const char *codativacao, const char *CNPJvalue,
                                                      const char *assinaturaCNPJs);

/* Updates the device's software. CodigoAtivacao must not be NULL. */
ZIDUVE_API const char *ZIDUVE_CALL AtualizarSoftwareSAT(int numeroSessao, const char *CodigoAtivacao);

/* The device's log; a 15000 reply's log is decoded for Base64ToAscii.
 * CodigoAtivacao must not be NULL. */
ZIDUVE_API const char *ZIDUVE_CALL ExtrairLogs(int numeroSessao, const char *CodigoAtivacao);

/* Blocks the device. CodigoAtivacao must not be NULL. */
ZIDUVE_API const char *ZIDUVE_CALL BloquearSAT(int numeroSessao, const char *CodigoAtivacao);

/* Unblocks the device. CodigoAtivacao must not be NULL. */
ZIDUVE_API const char *ZIDUVE_CALL DesbloquearSAT(int numeroSessao, const char *CodigoAtivacao);

/* Changes the activation code. No text argument may be NULL. */
ZIDUVE_API const char *ZIDUVE_CALL TrocarCodigoDeAtivacao(int numeroSessao, const char *CodigoAtivacao, int opcao,
                                                          const char *novoCodigo, const char *confNovoCodigo);

/* Installs the device's certificate. No text argument may be NULL. */
ZIDUVE_API const char *ZIDUVE_CALL ComunicarCertificadoICPBRASIL(int numeroSessao, const char *codigoDeAtivacao,
                                                                 const char *Certificado);

/* ---- Helpers ----------------------------------------------------------- */

/* The document decoded from the Base64 field of the last sale, cancellation
 * or log extraction (empty right after load). */
ZIDUVE_API const char *ZIDUVE_CALL Base64ToAscii(void);

/* Ports of attached SAT devices separated by ";", or
 * "Nenhuma porta encontrada.\n". */
ZIDUVE_API const char *ZIDUVE_CALL GetMapaPortasSAT(void);

/* The port name in use, or "Nenhuma porta configurada.\n". */
ZIDUVE_API const char *ZIDUVE_CALL GetPortaSAT(void);

/* Chooses and opens the port; only when PORT = API. 0 on success, -1 else
 * (porta NULL included). */
ZIDUVE_API int ZIDUVE_CALL SetPortaSAT(const char *porta);

/* The library's version text: ZIDUVE_VERSION_BANNER of the loaded library
 * (ziduve_version.h holds that of this header). */
ZIDUVE_API const char *ZIDUVE_CALL VersaoLib(void);

/* A session number in 0..999999 that differs from the last hundred given. */
ZIDUVE_API int ZIDUVE_CALL GeraNumeroSessao(void);

#ifdef __cplusplus
}
#endif

#endif /* ZIDUVE_H */
