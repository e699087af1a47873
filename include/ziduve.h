/*
 * ziduve.h - host interface of the SAT-CF-e device communication library.
 *
 * Every SAT command takes the caller's session number first and returns a
 * pointer to a NUL-terminated text in the library's static storage: the
 * device's reply, "Erro ao tentar abrir a porta", "Timeout durante a
 * comunicação com o SAT." (or another error text of the library), or NULL
 * when a required text argument is NULL. The text stays valid until the
 * next command; the caller neither changes nor frees it.
 *
 * The library serves one call at a time: call it from one thread, or
 * serialise the calls.
 *
 * Configuration is read from "vezivevi.ini" in the current directory when
 * the library is loaded and again at the start of every command.
 */
#ifndef ZIDUVE_H
#define ZIDUVE_H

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

ZIDUVE_API const char *ZIDUVE_CALL AtivarSAT(int numeroSessao, int subComando, const char *codigoDeAtivacao,
                                             const char *CNPJ, int cUF);

ZIDUVE_API const char *ZIDUVE_CALL EnviarDadosVenda(int numeroSessao, const char *codigoDeAtivacao,
                                                    const char *dadosVenda);

ZIDUVE_API const char *ZIDUVE_CALL CancelarUltimaVenda(int numeroSessao, const char *codigoDeAtivacao,
                                                       const char *chave, const char *dadosCancelamento);

ZIDUVE_API const char *ZIDUVE_CALL TesteFimAFim(int numeroSessao, const char *codigoDeAtivacao, const char *dadosVenda);

ZIDUVE_API const char *ZIDUVE_CALL ConsultarStatusOperacional(int numeroSessao, const char *codigoDeAtivacao);

ZIDUVE_API const char *ZIDUVE_CALL ConsultarSAT(int numeroSessao);

ZIDUVE_API const char *ZIDUVE_CALL ConfigurarInterfaceDeRede(int numeroSessao, const char *codigoDeAtivacao,
                                                             const char *DadosConfiguracao);

ZIDUVE_API const char *ZIDUVE_CALL ConsultarNumeroSessao(int sessao, const char *CodAtivacao, int numeroSessao);

ZIDUVE_API const char *ZIDUVE_CALL ConsultarUltimaSessaoFiscal(int numeroSessao, const char *codigoDeAtivacao);

ZIDUVE_API const char *ZIDUVE_CALL AssociarAssinatura(int numeroSessao, const char *codativacao, const char *CNPJvalue,
                                                      const char *assinaturaCNPJs);

ZIDUVE_API const char *ZIDUVE_CALL AtualizarSoftwareSAT(int numeroSessao, const char *CodigoAtivacao);

ZIDUVE_API const char *ZIDUVE_CALL ExtrairLogs(int numeroSessao, const char *CodigoAtivacao);

ZIDUVE_API const char *ZIDUVE_CALL BloquearSAT(int numeroSessao, const char *CodigoAtivacao);

ZIDUVE_API const char *ZIDUVE_CALL DesbloquearSAT(int numeroSessao, const char *CodigoAtivacao);

ZIDUVE_API const char *ZIDUVE_CALL TrocarCodigoDeAtivacao(int numeroSessao, const char *CodigoAtivacao, int opcao,
                                                          const char *novoCodigo, const char *confNovoCodigo);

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

/* Chooses and opens the port; only when PORT = API. 0 on success, -1 else. */
ZIDUVE_API int ZIDUVE_CALL SetPortaSAT(const char *porta);

/* The library's version text. */
ZIDUVE_API const char *ZIDUVE_CALL VersaoLib(void);

/* A session number in 0..999999 that differs from the last hundred given. */
ZIDUVE_API int ZIDUVE_CALL GeraNumeroSessao(void);

#ifdef __cplusplus
}
#endif

#endif /* ZIDUVE_H */
