-- A journal of the first layout (version 0), as the first hub wrote it; dumped with sqlite3 .dump.
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE chamadas ( id INTEGER PRIMARY KEY, caixa INTEGER NOT NULL, sessao INTEGER NOT NULL, metodo TEXT NOT NULL, argumentos TEXT NOT NULL, recebida_ms INTEGER NOT NULL, estado TEXT NOT NULL CHECK (estado IN ('em_curso', 'respondida', 'interrompida')), resposta TEXT, codigo TEXT, respondida_ms INTEGER);
INSERT INTO chamadas VALUES(1,1,101,'consultarsat','{}',1798261031744,'respondida','000101|08000|SAT em Operação||','08000',1798261031744);
INSERT INTO chamadas VALUES(2,1,102,'enviardadosvenda','{"dados_venda":"<CFe/>"}',1798261031745,'respondida','000102|06000|0000|Emitido com sucesso + conteudo notas.||UEhPTkU=|20260102030405|CFe35260111111111111111591234567890001234567890|10.00||','06000',1798261031745);
INSERT INTO chamadas VALUES(3,2,201,'consultarstatusoperacional','{}',1798261031745,'respondida','000201|10000|Resposta com Sucesso.|','10000',1798261031745);
INSERT INTO chamadas VALUES(4,2,202,'cancelarultimavenda','{"chave_cfe":"CFe35260111111111111111591234567890001234567890","dados_cancelamento":"<CFeCanc/>"}',1798261031745,'em_curso',NULL,NULL,NULL);
CREATE INDEX chamadas_caixa ON chamadas (caixa, id);
CREATE INDEX chamadas_sessao ON chamadas (sessao, id);
CREATE INDEX chamadas_recebida ON chamadas (recebida_ms);
COMMIT;
