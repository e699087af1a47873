# The library's exports with the size of their arguments in bytes (the
# number behind "@" in the decorated Windows names). The Linux version
# script and the Windows module definition file are made from this list.
set(ZIDUVE_EXPORTS
    AtivarSAT:20
    EnviarDadosVenda:12
    CancelarUltimaVenda:16
    TesteFimAFim:12
    ConsultarStatusOperacional:8
    ConsultarSAT:4
    ConfigurarInterfaceDeRede:12
    ConsultarNumeroSessao:12
    ConsultarUltimaSessaoFiscal:8
    AssociarAssinatura:16
    AtualizarSoftwareSAT:8
    ExtrairLogs:8
    BloquearSAT:8
    DesbloquearSAT:8
    TrocarCodigoDeAtivacao:20
    ComunicarCertificadoICPBRASIL:12
    Base64ToAscii:0
    GetMapaPortasSAT:0
    GetPortaSAT:0
    SetPortaSAT:4
    VersaoLib:0
    GeraNumeroSessao:0
)

set(ZIDUVE_EXPORT_NAMES "")
foreach(entry IN LISTS ZIDUVE_EXPORTS)
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 name)
    list(APPEND ZIDUVE_EXPORT_NAMES "${name}")
endforeach()
