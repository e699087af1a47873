// The sale through the loaded library against the device emulator: the
// document as the device inflates it, the compressed request, the argument
// and reply lines by log level, and the rewriting of the device's answer.
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "crypto.h"
#include "examples.h"
#include "rig.h"
#include "util.h"

using namespace ziduve::test;

namespace {

std::string compressed_level2(const std::string &text) {
    uLongf size = compressBound(text.size());
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef *>(out.data()), &size, reinterpret_cast<const Bytef *>(text.data()),
                  text.size(), 2) != Z_OK)
        ADD_FAILURE() << "compress2";
    out.resize(size);
    return out;
}

std::string six_digits(int session) {
    char out[16];
    std::snprintf(out, sizeof out, "%06d", session);
    return out;
}

std::string sale_prefix(int session) { return six_digits(session) + "|EnviarDadosVenda|" + CODE + "|"; }

// A sale document of exactly `length` characters: a delivery group without
// complement, padding, the closing tag and one line end behind it.
std::string delivery_document(std::size_t length) {
    const std::string head = "<CFe><entrega><nro>1</nro></entrega><!--";
    const std::string tail = "--></CFe>\n";
    return head + std::string(length - head.size() - tail.size(), 'p') + tail;
}

std::string edited(const std::string &document) {
    std::string out = document;
    out.insert(out.find("</nro>") + 6, "\n<xCpl> </xCpl>");
    const auto closing = out.find("</CFe>");
    if (closing != std::string::npos) out.resize(closing + 6);
    return out;
}

// The six fields of a 06000 answer, then the length and the zlib stream.
std::string packed_sale_reply(int session, const std::string &unpacked) {
    const std::string stream = ziduve::emu::deflate_zlib(unpacked);
    return six_digits(session) + "|06000|0000|Emitido com sucesso + conteúdo notas.|||" +
           le32(static_cast<uint32_t>(stream.size())) + stream;
}

}  // namespace

// What the device inflates: the delivery edit only when a delivery group
// has a number and the document no complement anywhere, the document cut
// at the work copy first; and the request around it is the prefix, the
// stream's length least significant byte first, and the level 2 stream.
TEST(Sale, DocumentAsTheDeviceReceivesIt) {
    Rig rig;
    const std::string delivery =
        "<CFe><infCFe><dest/><entrega><xLgr>Rua A</xLgr><nro>12</nro><xBairro>Centro</xBairro></entrega>"
        "<det><prod><nro>7</nro></prod></det></infCFe></CFe>\r\n<!-- fim -->\n";
    const std::string no_delivery = "<CFe><infCFe><det><nro>7</nro></det></infCFe></CFe>\n<!-- fim -->";
    const std::string complement_elsewhere =
        "<CFe><dest><xCpl>ap 2</xCpl></dest><entrega><nro>12</nro></entrega></CFe>\n";
    const std::string number_not_closed = "<CFe><entrega><nro>12</entrega></CFe>\n";
    const std::string document_not_closed = "<CFe><entrega><nro>12</nro></entrega>\n";
    // The edit adds 15 characters: it fits up to a work copy full to its
    // last character.
    const std::string edit_fits = delivery_document(WORK_COPY_TEXT - 15);
    const std::string edit_overflows = delivery_document(WORK_COPY_TEXT - 14);
    const std::string too_long = "<CFe>" + std::string(WORK_COPY_TEXT, 'q');

    struct Case {
        const char *what;
        const std::string &document;
        std::string sent;
    };
    const Case cases[] = {
        {"delivery group without complement", delivery,
         "<CFe><infCFe><dest/><entrega><xLgr>Rua A</xLgr><nro>12</nro>\n<xCpl> </xCpl><xBairro>Centro</xBairro>"
         "</entrega><det><prod><nro>7</nro></prod></det></infCFe></CFe>"},
        {"no delivery group", no_delivery, no_delivery},
        {"complement elsewhere", complement_elsewhere, complement_elsewhere},
        {"number not closed", number_not_closed, number_not_closed},
        {"document not closed", document_not_closed, "<CFe><entrega><nro>12</nro>\n<xCpl> </xCpl></entrega>\n"},
        {"edit fills the work copy", edit_fits, edited(edit_fits)},
        {"edit would not fit", edit_overflows, edit_overflows},
        {"longer than the work copy", too_long, too_long.substr(0, WORK_COPY_TEXT)},
    };

    int session = 50;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ++session;
        const std::size_t before = rig.request_count();
        rig.take_log();
        ASSERT_NE(rig.lib().EnviarDadosVenda(session, CODE, c.document.c_str()), nullptr);
        const ziduve::emu::Request request = rig.request(before + 1);

        ASSERT_TRUE(request.sale_document.has_value()) << request.text;
        EXPECT_EQ(*request.sale_document, c.sent);
        const std::string prefix = sale_prefix(session);
        ASSERT_GT(request.data.size(), prefix.size() + 4);
        EXPECT_EQ(request.data.substr(0, prefix.size()), prefix);
        const std::string stream = request.data.substr(prefix.size() + 4);
        EXPECT_EQ(request.data.substr(prefix.size(), 4), le32(static_cast<uint32_t>(stream.size())));
        EXPECT_EQ(stream, compressed_level2(c.sent));

        const std::size_t logged_length = std::min(c.document.size(), WORK_COPY_TEXT);
        EXPECT_LOGGED(rig.take_log(),
                      "LIB|info|EnviarDadosVenda:" + std::to_string(session) +
                          " (args=codigoDeAtivacao=********, dadosVenda=" + std::to_string(logged_length) + ")");
    }
}

// The sample sale, issued by the device at log level 1 and again at level
// 2: the reply comes back as its six fields followed by the unpacked text,
// Base64ToAscii holds the issued document, and each level writes its own
// argument and reply lines.
TEST(Sale, SampleSaleIssuedAtBothLogLevels) {
    Rig rig;
    const std::string document = sample("cfe-venda.xml");
    ASSERT_FALSE(document.empty());

    for (int level : {1, 2}) {
        SCOPED_TRACE("log level " + std::to_string(level));
        const int session = 60 + level;
        rig.set_log(level);
        const std::size_t before = rig.request_count();
        rig.take_log();
        const char *reply = rig.lib().EnviarDadosVenda(session, CODE, document.c_str());
        ASSERT_NE(reply, nullptr);
        const ziduve::emu::Request request = rig.request(before + 1);
        ASSERT_TRUE(request.reply.has_value());

        // The device's answer: six fields, the length M, M bytes of stream.
        const std::string &wire = *request.reply;
        std::size_t sixth = 0;
        for (int i = 0; i < 6; ++i) sixth = wire.find('|', i == 0 ? 0 : sixth + 1);
        ASSERT_NE(sixth, std::string::npos);
        const std::string fields = wire.substr(0, sixth + 1);
        ASSERT_EQ(fields.rfind(six_digits(session) + "|06000|0000|", 0), 0u) << fields;
        const uint32_t m = ziduve::emu::get_le32(wire.data() + sixth + 1);
        const auto unpacked = ziduve::emu::inflate_zlib(wire.substr(sixth + 5, m), 4u << 20);
        ASSERT_TRUE(unpacked.has_value());
        EXPECT_EQ(reply, fields + *unpacked);

        const auto issued = ziduve::emu::base64_decode(unpacked->substr(0, unpacked->find('|')));
        ASSERT_TRUE(issued.has_value());
        EXPECT_NE(issued->find("<CFe"), std::string::npos);
        EXPECT_EQ(rig.lib().Base64ToAscii(), *issued);

        const std::vector<std::string> log = rig.take_log();
        const std::string name = "EnviarDadosVenda:" + std::to_string(session);
        const std::string engine_line = "SAT-LIB|info|" + name + " mensagem recebida";
        const std::string own_line = "SAT-LIB|info|" + name + ":lvl 2 mensagem recebida (" + std::string(reply) + ")";
        const auto starts_with = [&](const std::string &head) {
            return std::count_if(log.begin(), log.end(), [&](const std::string &e) { return e.rfind(head, 0) == 0; });
        };
        if (level == 1) {
            EXPECT_LOGGED(log, "LIB|info|" + name + " (args=codigoDeAtivacao=********, dadosVenda=" +
                                   std::to_string(document.size()) + ")");
            EXPECT_LOGGED(log,
                          engine_line + " (EEEEE=06000; CCCC=0000; mensagem=Emitido com sucesso + conteúdo notas)");
            EXPECT_EQ(starts_with("SAT-LIB|info|" + name + ":lvl 2"), 0);
        } else {
            // The whole document as the caller gave it, before any edit.
            EXPECT_LOGGED(log, "LIB|info|" + name + " (args=codigoDeAtivacao=********, dadosVenda=" + document + ")");
            EXPECT_LOGGED(log, own_line);
            EXPECT_EQ(starts_with(engine_line), 0);
        }
    }
}

// Answers written byte for byte: a 06000 answer is unpacked, another code
// with six pipes loses its sixth pipe and what follows, fewer pipes leave
// the answer as it came; an answer that does not unpack, or whose parts
// would not fit, gives the compression error and overruns nothing.
TEST(Sale, ReplyRewriting) {
    Rig rig;
    const std::string fields_of_70 = six_digits(70) + "|06000|0000|Emitido com sucesso + conteúdo notas.|||";
    const std::string fits_reply(2097151 - fields_of_70.size(), 'A');  // with the fields, 2 MiB with its NUL
    const std::string good_stream = ziduve::emu::deflate_zlib("TWFu|20240101120000|CFe35|10.00||qr");

    struct Case {
        const char *what;
        int session;
        std::string body;
        std::string returned;
        std::optional<std::string> decoded;  // Base64ToAscii afterwards, when checked
    };
    const Case cases[] = {
        {"06000 unpacked", 61, packed_sale_reply(61, "TWFu|20240101120000|CFe35|10.00||qr"),
         six_digits(61) + "|06000|0000|Emitido com sucesso + conteúdo notas.|||TWFu|20240101120000|CFe35|10.00||qr",
         "Man"},
        {"other code, text behind the sixth pipe", 62, "000062|06010|1999|Erro de validação||detalhe|resto",
         "000062|06010|1999|Erro de validação||detalhe", "Man"},
        {"other code, six pipes", 63, "000063|06001|0000|Código de ativação inválido|||",
         "000063|06001|0000|Código de ativação inválido||", "Man"},
        {"other code, five pipes", 64, "000064|06001|0000|Código de ativação inválido||",
         "000064|06001|0000|Código de ativação inválido||", "Man"},
        {"06000, five pipes", 65, "000065|06000|0000|Emitido||", "000065|06000|0000|Emitido||", "Man"},
        {"06000, length field cut short", 66, "000066|06000|0000|Emitido|||" + std::string("\x05\x00", 2),
         TEXT_COMPRESSION_FAILED, "Man"},
        {"06000, length past the reply", 67,
         "000067|06000|0000|Emitido|||" + le32(static_cast<uint32_t>(good_stream.size() + 1)) + good_stream,
         TEXT_COMPRESSION_FAILED, "Man"},
        {"06000, largest length", 68, "000068|06000|0000|Emitido|||" + le32(0xFFFFFFFFu) + good_stream,
         TEXT_COMPRESSION_FAILED, "Man"},
        // What unpacked before the error is decoded: here nothing.
        {"06000, not a zlib stream", 69, "000069|06000|0000|Emitido|||" + le32(5) + "hello", TEXT_COMPRESSION_FAILED,
         ""},
        {"06000, unpacked text shorter than its compressed part", 73, packed_sale_reply(73, "TQ=="),
         six_digits(73) + "|06000|0000|Emitido com sucesso + conteúdo notas.|||TQ==", "M"},
        {"06000, unpacked text fills the reply", 70, packed_sale_reply(70, fits_reply), fields_of_70 + fits_reply,
         std::nullopt},
        {"06000, unpacked text one byte over the reply", 71, packed_sale_reply(71, fits_reply + "A"),
         TEXT_COMPRESSION_FAILED, std::nullopt},
        // The text ends at its first zero byte; nothing behind it stays.
        {"06000, zero byte inside the unpacked text", 74, packed_sale_reply(74, std::string("TWFu\0rest", 9)),
         six_digits(74) + "|06000|0000|Emitido com sucesso + conteúdo notas.|||TWFu", "Man"},
        {"06000, zero byte early in a text too long for the reply", 75,
         packed_sale_reply(75, "TWFu" + std::string(1, '\0') + fits_reply),
         six_digits(75) + "|06000|0000|Emitido com sucesso + conteúdo notas.|||TWFu", "Man"},
        {"06000, unpacked text leaves no room for its end in the work area", 72,
         packed_sale_reply(72, std::string(2097152, 'A')), TEXT_COMPRESSION_FAILED, std::nullopt},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rig.sat().script(ziduve::emu::Behaviour::verbatim(c.body));
        const char *reply = rig.lib().EnviarDadosVenda(c.session, CODE, "<CFe/>");
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(std::string(reply), c.returned);
        if (c.returned != TEXT_COMPRESSION_FAILED) {
            // Zero bytes behind the text up to the end of the reply's 2 MiB.
            const std::size_t zeros = std::count(reply, reply + 2097152, '\0');
            EXPECT_EQ(zeros, 2097152 - c.returned.size());
        }
        if (c.decoded) {
            EXPECT_EQ(rig.lib().Base64ToAscii(), *c.decoded);
        }
    }
}

// A document that does not compress makes a request too long for the
// frame: nothing is sent.
TEST(Sale, IncompressibleDocumentIsNotSent) {
    Rig rig;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> byte(1, 255);
    std::string document(WORK_COPY_TEXT, '\0');
    for (char &c : document) c = static_cast<char>(byte(random));

    rig.take_log();
    const char *reply = rig.lib().EnviarDadosVenda(81, CODE, document.c_str());
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(reply, TEXT_REQUEST_TOO_LONG);
    EXPECT_EQ(rig.request_count(), 0u);
    EXPECT_LOGGED(rig.take_log(), "LIB|erro|EnviarDadosVenda:81 requisicao maior que o limite do protocolo.");
}
