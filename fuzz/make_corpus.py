#!/usr/bin/env python3
"""Writes the seed inputs under fuzz/corpus/. Run once when a seed changes;
the files it writes are kept in the repository."""
import base64
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
WORK_AREA_SIZE = 2097152
REPLY_TEXT_SIZE = 2097152


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def reply_frame(body, seq=0, checksum_delta=0):
    header = bytes([0x01, seq, 0, 0, 0]) + struct.pack("<I", 0) + struct.pack("<I", len(body))
    checksum = (sum(header[1:]) + sum(body) + checksum_delta) & 0xFF
    return header + body + bytes([checksum])


def short_header(kind, seq=7):
    return bytes([kind, seq]) + bytes(range(2, 13))


# Reply frames as the device sends them.
consultar = "000042|08000|SAT em operação|0000|".encode("utf-8")
write("fuzz_reply_frame", "good_08000", reply_frame(consultar))
write("fuzz_reply_frame", "bad_checksum", reply_frame(consultar, checksum_delta=1))
write("fuzz_reply_frame", "ack_then_reply", short_header(0x06) + reply_frame(consultar, seq=1))
write("fuzz_reply_frame", "dc1_nak_syn_then_reply",
      short_header(0x11) + short_header(0x15) + short_header(0x16) + reply_frame(consultar, seq=2))
write("fuzz_reply_frame", "empty_body", reply_frame(b""))
oversized = bytes([0x01, 3, 0, 0, 0]) + struct.pack("<I", 0) + struct.pack("<I", 3 * 1024 * 1024)
write("fuzz_reply_frame", "oversized_then_reply", oversized + reply_frame(consultar, seq=4))
too_long_for_area = bytes([0x01, 5, 0, 0, 0]) + struct.pack("<I", 0) + struct.pack("<I", 2097139)
write("fuzz_reply_frame", "beyond_area_then_reply", too_long_for_area + reply_frame(consultar, seq=6))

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

# Configuration files.
write("fuzz_config", "vezivevi.ini", b"""[DEBUG]
LOG_ENABLE = 1
LOG_LEVEL = 1
LOG_FILE = sat.log

[DEVICE]
PORT = AUTO
KEEP_OPEN = 1

[TIMEOUT]
EnviarDadosVenda = 25
TrocarCodigoDeAtivacao = 20
AtivarSAT = 1800
CancelarUltimaVenda = 8
ConsultarSAT = 3
TesteFimAFim = 20
ConsultarStatusOperacional = 10
ConsultarNumeroSessao = 20
ConsultarUltimaSessaoFiscal = 20
ConfigurarInterfaceDeRede = 35
AssociarAssinatura = 1800
AtualizarSoftwareSAT = 1800
ExtrairLogs = 40
BloquearSAT = 300
DesbloquearSAT = 300
ComunicarCertificadoICPBRASIL = 300
""")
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
