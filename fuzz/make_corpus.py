#!/usr/bin/env python3
"""Writes the seed inputs under fuzz/corpus/. Run once when a seed changes;
the files it writes are kept in the repository. The reply frames of
fuzz_reply_frame come from make_frame_seeds.cpp, which builds them as the
tests do."""
import base64
import os
import re
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WORK_AREA_SIZE = 2097152
REPLY_TEXT_SIZE = 2097152


def configuration_sample():
    """docs/configuration.md's sample file without its comments."""
    with open(os.path.join(ROOT, "docs", "configuration.md"), encoding="utf-8") as f:
        page = f.read()
    block = page[page.index("# Configuration: `vezivevi.ini`"):]
    block = block[block.index("```ini\n") + len("```ini\n"):]
    block = block[:block.index("```")]
    lines = [line.split(";", 1)[0].rstrip() for line in block.split("\n") if not line.startswith(";")]
    return "\n".join(lines).encode("ascii")


def command_names():
    """The commands of src/shared/command_list.h, in its order (the index
    the emulator's fuzz target takes)."""
    with open(os.path.join(ROOT, "src", "shared", "command_list.h"), encoding="utf-8") as f:
        text = f.read()
    rows = text[text.index("#define ZIDUVE_COMMAND_LIST(X)"):text.index("#define ZIDUVE_HELPER_LIST(X)")]
    return re.findall(r"X\((\w+),", rows)


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# Sale replies: six fields, a length field and a zlib part.
document = ("<?xml version=\"1.0\"?><CFe><infCFe versao=\"0.08\"><ide><cUF>35</cUF></ide>"
            "<total><vCFe>10.00</vCFe></total></infCFe></CFe>").encode("ascii")
unpacked = base64.b64encode(document) + b"|20240105093000|CFe35240111111111111111591234567890001234567890|"
packed = zlib.compress(unpacked, 2)
sale_fields = "000042|06000|0000|Emitido com sucesso + conteúdo notificação|0000|ok|".encode("utf-8")
write("fuzz_sale_reply", "sale_06000", sale_fields + struct.pack("<I", len(packed)) + packed)
write("fuzz_sale_reply", "sale_06000_bad_zlib",
      sale_fields + struct.pack("<I", len(packed)) + packed[:-3] + b"\x00\x01\x02")
write("fuzz_sale_reply", "sale_06000_length_beyond_reply",
      sale_fields + struct.pack("<I", len(packed) + 100) + packed)
write("fuzz_sale_reply", "sale_06001_six_pipes", b"000042|06001|1999|Codigo de ativacao invalido|0000||")
write("fuzz_sale_reply", "sale_five_pipes", b"000042|06098|0000|SAT em processamento|0000")
write("fuzz_sale_reply", "built_text", b"\xfe" + unpacked)
# Unpacked texts filled up with blanks to the size of the work area, less
# one byte and whole.
write("fuzz_sale_reply", "built_work_area_less_one",
      b"\xff" + struct.pack("<I", WORK_AREA_SIZE - 1)[:3] + base64.b64encode(document))
write("fuzz_sale_reply", "built_work_area_full",
      b"\xff" + struct.pack("<I", WORK_AREA_SIZE)[:3] + base64.b64encode(document))
# The fields that fuzz_sale_reply puts ahead of a text it compresses; the
# rewritten reply then fills reply_text to its last byte but the
# terminator, and one byte more.
BUILT_FIELDS = b"000042|06000|0000|Emitido com sucesso + conteudo notificacao|0000|fuzz|"
for name, extra in [("built_reply_text_full", 0), ("built_reply_text_over", 1)]:
    write("fuzz_sale_reply", name,
          b"\xff" + struct.pack("<I", REPLY_TEXT_SIZE - 1 - len(BUILT_FIELDS) + extra)[:3] + base64.b64encode(document))

# Base64 texts.
for name, text in [("whole_group", b"TWFu"), ("one_pad", b"TWE="), ("two_pads", b"TQ=="),
                   ("empty", b""), ("lines_crlf", b"TWFu\r\nTWFu\r\nTQ==\r\n"),
                   ("break_inside_group", b"TWFuTW\r\nFu"), ("pipe_ends_field", b"TWFu|MjAy"),
                   ("lone_character", b"TWFuT"), ("document", base64.encodebytes(document))]:
    write("fuzz_base64", name, text)

# Cancellation and log extraction replies.
cancelled = base64.b64encode(document.replace(b"<CFe>", b"<CFeCanc>").replace(b"</CFe>", b"</CFeCanc>"))
write("fuzz_cancel_log_reply", "cancel_07000",
      b"000042|07000|0000|Cupom cancelado com sucesso + conteudo CF-e-SAT cancelado|0000||" + cancelled +
      b"|20240105093500|CFe35240111111111111111591234567890001234567890|")
log_text = base64.b64encode(b"20240105093000|SAT|info|ativado\n20240105093500|SAT|info|venda\n")
write("fuzz_cancel_log_reply", "log_15000", b"000042|15000|Transferencia completa|0000||" + log_text)
write("fuzz_cancel_log_reply", "log_15000_with_lines",
      b"000042|15000|Transferencia completa|0000||" + base64.encodebytes(document).replace(b"\n", b"\r\n"))
write("fuzz_cancel_log_reply", "log_15002", b"000042|15002|Erro na transferencia|0000||")

# Configuration files. The first is the documented sample without its
# comments, read from docs/configuration.md, whose block
# tests/utils/test_settings_table.cpp holds to the settings table.
write("fuzz_config", "vezivevi.ini", configuration_sample())
write("fuzz_config", "syntax_error", b"[DEVICE]\nPORT COM3\nKEEP_OPEN = 0\n")
write("fuzz_config", "lower_case_and_numbers", b"""[debug]
log_enable = yes
log_level = 0x2
[device]
port = auto
keep_open = off
[timeout]
consultarsat = 010
ativarsat = 100000
extrairlogs = -5
bloquearsat = abc
""")
write("fuzz_config", "quotes_comments_continuation", b"""; comment
# another
[DEVICE]
PORT = "COM 3" ; trailing comment
KEEP_OPEN = '0'
[TIMEOUT]
EnviarDadosVenda = 30s
CancelarUltimaVenda = \\
  90
[DEBUG:LOG_LEVEL]
[other]
key =
""")
write("fuzz_config", "long_values", b"[DEVICE]\nPORT = " + b"C" * 300 + b"\n[DEBUG]\nLOG_FILE = " +
      b"f" * 1000 + b"\n[TIMEOUT]\nConsultarSAT = 99999999999999999999\n")
write("fuzz_config", "line_too_long", b"[DEVICE]\nPORT = " + b"X" * 1100 + b"\n")
write("fuzz_config", "trailing_backslashes", b"[]\\\\")

# Delivery-address edit: one byte of room, then the document.
with open(os.path.join(HERE, "..", "examples", "cfe-venda.xml"), "rb") as f:
    SALE_XML = f.read()
delivery = (b"<CFe><infCFe><emit><xNome>Loja</xNome></emit><entrega><xLgr>Rua A</xLgr><nro>10</nro>"
            b"<xBairro>Centro</xBairro></entrega></infCFe></CFe>\n")
write("fuzz_delivery_edit", "delivery_without_complement", b"\x40" + delivery)
write("fuzz_delivery_edit", "delivery_room_exactly_short", b"\x0e" + delivery)
write("fuzz_delivery_edit", "delivery_room_just_enough", b"\x0f" + delivery)
write("fuzz_delivery_edit", "delivery_with_complement",
      b"\x40" + delivery.replace(b"</nro>", b"</nro><xCpl>ap 2</xCpl>"))
write("fuzz_delivery_edit", "delivery_without_number_end", b"\x40" + delivery.replace(b"</nro>", b""))
write("fuzz_delivery_edit", "closing_tag_before_number", b"\x40</CFe><entrega><nro>1</nro>")
write("fuzz_delivery_edit", "work_copy_full", b"\xe0" + delivery)
write("fuzz_delivery_edit", "work_copy_room_for_edit", b"\xf0" + delivery)
write("fuzz_delivery_edit", "sale_example", b"\x40" + SALE_XML)

# Reply handling of the command-line tool: one byte for the command
# (index in fuzz_cli_reply.cpp), then the reply text.
KEY = b"CFe35240111222333000181599000040190000012345678"
sale_b64 = base64.b64encode(document)
write("fuzz_cli_reply", "venda_06000",
      b"\x01000042|06000|0000|Emitido com sucesso|0000||" + sale_b64 + b"|20240105093000|" + KEY +
      b"|75.00||QRCODE")
write("fuzz_cli_reply", "cancelamento_07000",
      b"\x02000042|07000|0000|Cupom cancelado|0000||" + sale_b64 + b"|20240105093500|" + KEY + b"|75.00||QR")
write("fuzz_cli_reply", "teste_09000",
      b"\x03000042|09000|Emitido com sucesso|0000||" + base64.encodebytes(document) + b"|20240105|123|" + KEY)
write("fuzz_cli_reply", "chave_com_barra",
      b"\x01000042|06000|0000|Emitido|0000||" + sale_b64 + b"|20240105093000|../../etc/passwd|1||Q")
write("fuzz_cli_reply", "status_10000",
      b"\x04000042|10000|Resposta com sucesso|0000||900004019|DHCP|192.168.0.2|00:11|255.255.255.0|"
      b"192.168.0.1|8.8.8.8|8.8.4.4|CONECTADO|ALTO|4 GB|1 GB|20240105093000|01.00.00|0.08|" + KEY[3:] +
      b"|" + KEY[3:] + b"|" + KEY[3:] + b"|20240105|20240105|20240101|20300101|0")
write("fuzz_cli_reply", "ultima_sessao_venda",
      b"\x08000043|06000|0000|Emitido|0000||" + sale_b64 + b"|20240105093000|" + KEY + b"|75.00||Q")
write("fuzz_cli_reply", "ultima_sessao_codigo_curto", b"\x08000043|6000|0000|Emitido|0000||x|t|" + KEY)
write("fuzz_cli_reply", "logs_15000", b"\x0b000042|15000|Transferencia completa|0000||" + log_text)
write("fuzz_cli_reply", "erro_da_biblioteca", b"\x05" + "Timeout durante a comunicação com o SAT.".encode("utf-8"))
write("fuzz_cli_reply", "erro_do_sat", b"\x01000042|06001|1999|Codigo de ativacao invalido|0000||")


# The exchange engine: settings, then calls (see fuzz_exchange.cpp).
def direct_op(name_index, timeout_two=False, leave_rest=False):
    for op in range(256):
        if (op % 7 == 0 and (op // 16) % 6 == name_index and (op & 1) == int(timeout_two) and
                (op >= 0x80) == leave_rest):
            return op
    raise ValueError(name_index)


def exported_op(which):
    return which  # 1 ConsultarSAT ... 5 CancelarUltimaVenda, 6 ExtrairLogs


def call(op, session, frames):
    out = bytes([op, (session - 1) & 0xFF, len(frames)])
    for kind, payload in frames:
        out += bytes([kind, len(payload)]) + payload
    return out


CONSULTAR_REST = "08000|SAT em operação||".encode("utf-8")
write("fuzz_exchange", "consultar_direct", b"\x00" + call(direct_op(0), 42, [(0, CONSULTAR_REST)]))
write("fuzz_exchange", "late_reply_then_own", b"\x00" + call(direct_op(0), 42, [(2, CONSULTAR_REST), (0, CONSULTAR_REST)]))
write("fuzz_exchange", "bad_checksum_control_then_own",
      b"\x01" + call(direct_op(0), 42, [(3, CONSULTAR_REST), (4, b"\x06"), (0, CONSULTAR_REST)]))
write("fuzz_exchange", "garbage_then_own", b"\x00" + call(direct_op(0), 42, [(5, b"\r\n\x00"), (0, CONSULTAR_REST)]))
write("fuzz_exchange", "header_only_then_own", b"\x00" + call(direct_op(0), 42, [(6, b"\x10\x00\x00"), (0, CONSULTAR_REST)]))
write("fuzz_exchange", "oversized_header_then_own",
      b"\x00" + call(direct_op(0), 42, [(6, b"\xff\xff\x06"), (0, CONSULTAR_REST)]))
write("fuzz_exchange", "no_session_number", b"\x00" + call(direct_op(0), 42, [(1, b"SAT|08000")]))
write("fuzz_exchange", "silent", b"\x00" + call(direct_op(0), 42, []))
write("fuzz_exchange", "session_less_takes_any",
      b"\x00" + call(direct_op(1), 42, [(2, b"06000|0000|x|0000|")]) +
      call(direct_op(2), 43, [(1, b"000007|07000|0000|Cancelado|0000|")]))
write("fuzz_exchange", "sale_fields_level_two",
      b"\x03" + call(direct_op(3, True), 42, [(0, b"06001|1999|Codigo de ativacao invalido|0000||")]))
write("fuzz_exchange", "long_message_field",
      b"\x00" + call(direct_op(5), 42, [(0, b"15000|" + b"m" * 240 + b"|0000|")]))
write("fuzz_exchange", "exported_commands",
      b"\x01" + call(exported_op(1), 42, [(0, CONSULTAR_REST)]) +
      call(exported_op(4), 43, [(7, base64.b64encode(document) + b"|20240105093000|" + KEY + b"|75.00||Q")]) +
      call(exported_op(5), 44, [(0, b"07000|0000|Cancelado|0000||" + cancelled[:150])]) +
      call(exported_op(6), 45, [(0, b"15000|Transferencia completa|0000||" + log_text[:150])]) +
      call(exported_op(2), 46, [(0, b"06000|0000|x|0000|")]) +
      call(exported_op(3), 47, [(1, b"000001|08000|ok||")]))
write("fuzz_exchange", "leftover_reply_then_session_less",
      b"\x01" + call(direct_op(0), 42, [(0, CONSULTAR_REST), (0, CONSULTAR_REST)]) +
      call(direct_op(2), 43, [(1, b"000043|06000|0000|own|0000|")]))


# The emulator's request path: options, then chunks (see fuzz_emulator_requests.cpp).
COMMAND_INDEX = {name: i for i, name in enumerate(command_names())}
EMU_CODE = b"fuzz-code-1"


def chunk(op, payload):
    return bytes([op]) + struct.pack("<H", len(payload)) + payload


def command(name, args=b""):
    return chunk(2, bytes([COMMAND_INDEX[name]]) + args)


with open(os.path.join(HERE, "..", "examples", "cfe-cancelamento.xml"), "rb") as f:
    CANCEL_XML = f.read()
write("fuzz_emulator_requests", "consultar", b"\x00" + command("ConsultarSAT"))
write("fuzz_emulator_requests", "sale_cancel_logs",
      b"\x02" + command("ConsultarStatusOperacional", EMU_CODE) + chunk(3, SALE_XML) + chunk(4, CANCEL_XML) +
      command("ConsultarUltimaSessaoFiscal", EMU_CODE) + command("ConsultarNumeroSessao", EMU_CODE + b"|1") +
      command("ExtrairLogs", EMU_CODE))
write("fuzz_emulator_requests", "activation_and_codes",
      b"\x00" + command("AtivarSAT", b"1|" + EMU_CODE + b"|11222333000181|35") +
      command("TrocarCodigoDeAtivacao", EMU_CODE + b"|1|novo-codigo|novo-codigo") +
      command("BloquearSAT", b"novo-codigo") + command("DesbloquearSAT", b"novo-codigo"))
write("fuzz_emulator_requests", "network_and_association",
      b"\x02" + command("ConfigurarInterfaceDeRede", EMU_CODE + b"|<config><tipoInter>ETHE</tipoInter>"
                        b"<tipoLan>DHCP</tipoLan></config>") +
      command("AssociarAssinatura", EMU_CODE + b"|1671611400017211222333000181|c2lnbg==") +
      command("TesteFimAFim", EMU_CODE + b"|" + SALE_XML) +
      command("ComunicarCertificadoICPBRASIL", EMU_CODE + b"|MIIB") + command("AtualizarSoftwareSAT", EMU_CODE))
write("fuzz_emulator_requests", "noise_split_and_bad_frames",
      b"\x02" + chunk(5, b"\r\n\x00noise") + chunk(1, b"000001|ConsultarSAT|") +
      chunk(2 | 8, bytes([COMMAND_INDEX["ConsultarSAT"]])) + chunk(0, b"") + chunk(0, b"sem sessao|ConsultarSAT"))
state = (b"# SAT device emulator state\nformat=1\nactivated=1\nblocked=0\ncnpj=11222333000181\nuf=35\n"
         b"last_number=7\nlast_fiscal_reply=000005|06000|0000|ok\\x7c|0000|\nsession=5 000005|08000|ok||\n"
         b"log=20240105093000 ativado\nnet.ip=10.0.0.2\n")
write("fuzz_emulator_requests", "state_file",
      b"\x01" + struct.pack("<H", len(state)) + state + command("ConsultarUltimaSessaoFiscal", EMU_CODE) +
      command("ConsultarNumeroSessao", EMU_CODE + b"|5"))
write("fuzz_emulator_requests", "state_file_bad_line", b"\x01\x08\x00format=9" + command("ConsultarSAT"))
# A reply followed by stray bytes and a whole frame that stay in the port;
# the next query, which takes any session, must get its own reply.
write("fuzz_exchange", "stray_bytes_then_session_less",
      b"\x01" + call(direct_op(0, leave_rest=True), 42, [(0, CONSULTAR_REST), (5, b"\r\n"), (0, CONSULTAR_REST)]) +
      call(direct_op(2), 43, [(1, b"000043|06000|0000|own|0000|")]))

# Good-checksum frames without a leading session number in the same write
# as the reply (noise that the engine reads past), the reply behind a false
# start followed by a stray byte, a session number beyond int, a sale's
# packed reply ahead of the recovery queries' own answers, and a result
# code behind NUL bytes (the host sees the session number alone).
SAME_WRITE = 8  # kind bit: in the same write as the frame before
FALSE_START = b"\x01\x07zz\x00\x00\x00\x00\x00\x40\x00\x00\x00"
write("fuzz_exchange", "empty_frame_then_own",
      b"\x00" + call(direct_op(0), 42, [(5, b"\x01" + b"\x00" * 13), (SAME_WRITE | 0, CONSULTAR_REST)]))
write("fuzz_exchange", "numberless_frame_then_own",
      b"\x00" + call(direct_op(0), 42, [(1, b"\xff\x00"), (SAME_WRITE | 0, CONSULTAR_REST)]))
write("fuzz_exchange", "false_start_own_stray_byte",
      b"\x00" + call(direct_op(0), 42, [(5, FALSE_START), (SAME_WRITE | 0, CONSULTAR_REST),
                                        (SAME_WRITE | 5, b"\xff")]))
write("fuzz_exchange", "session_beyond_int_then_own",
      b"\x00" + call(direct_op(0), 42, [(1, b"4294967338|" + CONSULTAR_REST), (0, CONSULTAR_REST)]))
write("fuzz_exchange", "packed_sale_then_recovery_answers",
      b"\x00" + call(direct_op(1), 42, [(7, b"doc|20240105093000|" + KEY + b"|"), (0, b"11003|Sessao nao existe||")]) +
      call(direct_op(2), 43, [(7, b"doc|20240105093000|" + KEY + b"|"), (1, b"000043|06000|0000|own|0000|")]))
write("fuzz_exchange", "nul_before_result_code",
      b"\x00" + call(direct_op(2), 43, [(1, b"000043\x00\x00|06000|0000|own|0000|"),
                                        (1, b"000043|06000|0000|own|0000|")]))

# The hub's request path: a byte for the listener (1: TLS with tokens, 0:
# the compatibility listener, where 127.0.0.1 is an administrative
# checkout 4), then requests on one connection.
def hub_post(method, body, headers=b"", token=None, content_type=b"application/x-www-form-urlencoded"):
    head = b"POST /hub/v1/" + method + b" HTTP/1.1\r\nHost: hub\r\n"
    if token:
        head += b"Authorization: Bearer " + token + b"\r\n"
    if content_type:
        head += b"Content-Type: " + content_type + b"\r\n"
    return head + headers + b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body


write("fuzz_hub_request", "compat_query", b"\x00" + hub_post(b"consultarsat", b"numero_caixa=4"))
write("fuzz_hub_request", "tls_sale_and_session",
      b"\x01" + hub_post(b"enviardadosvenda", b"numero_caixa=1&dados_venda=%3CCFe+versao=%220.08%22%3E%0D%0A", token=b"token-venda") +
      hub_post(b"consultarnumerosessao", b"numero_caixa=1&numero_sessao=123456", token=b"token-venda"))
write("fuzz_hub_request", "tls_admin_and_refusals",
      b"\x01" + hub_post(b"trocarcodigodeativacao", b"numero_caixa=2&opcao=2&novo_codigo_ativacao=n&codigo_emergencia=e",
                         token=b"token-admin") +
      hub_post(b"bloquearsat", b"numero_caixa=1", token=b"token-venda") +
      hub_post(b"consultarsat", b"numero_caixa=3", token=b"token-monitor") +
      hub_post(b"ativarsat", b"numero_caixa=2&tipo_certificado=1&cnpj=1&codigo_uf=35", token=b"token-admin"))
write("fuzz_hub_request", "compat_bodies",
      b"\x00" + hub_post(b"cancelarultimavenda", b"numero_caixa=4&chave_cfe=CFe1&dados_cancelamento=x&chave_cfe=CFe1") +
      hub_post(b"consultarsat", b"--b\r\n\r\n--b--\r\n", content_type=b"multipart/form-data; boundary=b") +
      hub_post(b"consultarsat", b"numero_caixa=4", headers=b"Content-Length: 3\r\n") +
      b"POST /hub/v1/ultimaresposta?numero_caixa=4 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
      b"Content-Type: application/x-www-form-urlencoded\r\n\r\n3\r\na=b\r\n0\r\n\r\n")
