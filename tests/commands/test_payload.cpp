// The cancellation, the log extraction and Base64ToAscii through the loaded
// library against the device emulator.
#include <algorithm>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "crypto.h"
#include "examples.h"
#include "fields.h"
#include "rig.h"
#include "util.h"

using namespace ziduve::test;
using ziduve::emu::Behaviour;

namespace {

// Fills the decoded-payload buffer with "Man" through a cancellation.
void fill_with_cancellation(Rig &rig, int session) {
    char body[64];
    std::snprintf(body, sizeof body, "%06d|07000|0000|Cupom cancelado|||TWFu|20240101120000", session);
    rig.sat().script(Behaviour::verbatim(body));
    ASSERT_NE(rig.lib().CancelarUltimaVenda(session, CODE, "CFe1", "<CFeCanc/>"), nullptr);
    ASSERT_STREQ(rig.lib().Base64ToAscii(), "Man");
}

}  // namespace

// Sale, cancellation of that sale and the device's log, on the device:
// Base64ToAscii starts empty, then holds each command's decoded document,
// always at the same address; the cancellation reply comes back as sent.
TEST(Payload, SaleCancellationAndLogOnTheDevice) {
    Rig rig;
    const char *decoded = rig.lib().Base64ToAscii();
    ASSERT_NE(decoded, nullptr);
    EXPECT_STREQ(decoded, "");
    EXPECT_EQ(rig.lib().Base64ToAscii(), decoded);

    const char *sale = rig.lib().EnviarDadosVenda(1, CODE, sample("cfe-venda.xml").c_str());
    ASSERT_NE(sale, nullptr);
    const std::string sale_reply = sale;
    ASSERT_EQ(field_of(sale_reply, 1), "06000") << sale_reply;
    const std::string key = field_of(sale_reply, 8);
    ASSERT_EQ(key.size(), 47u) << sale_reply;

    std::string cancellation = sample("cfe-cancelamento.xml");
    const std::size_t at = cancellation.find("chCanc=\"");
    ASSERT_NE(at, std::string::npos);
    cancellation.replace(at + 8, cancellation.find('"', at + 8) - (at + 8), key);

    rig.take_log();
    const char *cancel = rig.lib().CancelarUltimaVenda(2, CODE, key.c_str(), cancellation.c_str());
    ASSERT_NE(cancel, nullptr);
    const ziduve::emu::Request request = rig.request(2);
    ASSERT_TRUE(request.reply.has_value());
    EXPECT_EQ(cancel, *request.reply);
    ASSERT_EQ(field_of(cancel, 1), "07000") << cancel;
    const auto canceled = ziduve::emu::base64_decode(field_of(cancel, 6));
    ASSERT_TRUE(canceled.has_value());
    EXPECT_NE(canceled->find("<CFeCanc"), std::string::npos);
    EXPECT_EQ(rig.lib().Base64ToAscii(), *canceled);
    EXPECT_EQ(rig.lib().Base64ToAscii(), decoded);
    // At level 1 the engine writes the reply line, with its CCCC field.
    const std::vector<std::string> log = rig.take_log();
    EXPECT_LOGGED(log,
                  "SAT-LIB|info|CancelarUltimaVenda:2 mensagem recebida (EEEEE=07000; CCCC=0000; "
                  "mensagem=Cupom cancelado com sucesso + conteúdo CF-e-SAT cancelado)");
    for (const std::string &e : log) EXPECT_EQ(e.find(":lvl 2"), std::string::npos) << e;

    const char *logs = rig.lib().ExtrairLogs(3, CODE);
    ASSERT_NE(logs, nullptr);
    ASSERT_EQ(field_of(logs, 1), "15000") << logs;
    const auto device_log = ziduve::emu::base64_decode(field_of(logs, 5));
    ASSERT_TRUE(device_log.has_value());
    EXPECT_NE(device_log->find("CF-e de cancelamento emitido"), std::string::npos) << *device_log;
    EXPECT_EQ(rig.lib().Base64ToAscii(), *device_log);
    EXPECT_EQ(rig.lib().Base64ToAscii(), decoded);
}

// Cancellation answers at log level 2: any answer with six pipes is
// decoded behind the sixth, whatever its code; fewer pipes leave the
// buffer; the answer returns unchanged and the command writes its own
// reply line in place of the engine's.
TEST(Payload, CancellationRepliesAtLogLevelTwo) {
    Rig rig({.log_level = 2});
    struct Case {
        const char *what;
        int session;
        std::string body;
        std::string decoded;
    };
    const Case cases[] = {
        {"07000 with its document", 71,
         "000071|07000|0000|Cupom cancelado|||" + ziduve::emu::base64_encode("<CFeCanc/>") + "|20240101|CFe1|10.00||qr",
         "<CFeCanc/>"},
        {"five pipes", 72, "000072|07001|0000|Código de ativação inválido||", "<CFeCanc/>"},
        {"another code with six pipes", 73, "000073|07007|1999|Erro de validação|||TWFu", "Man"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rig.sat().script(Behaviour::verbatim(c.body));
        rig.take_log();
        const char *reply = rig.lib().CancelarUltimaVenda(c.session, CODE, "CFe1", "<CFeCanc/>");
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply, c.body);
        EXPECT_EQ(rig.lib().Base64ToAscii(), c.decoded);

        const std::vector<std::string> log = rig.take_log();
        const std::string name = "CancelarUltimaVenda:" + std::to_string(c.session);
        EXPECT_LOGGED(log, "SAT-LIB|info|" + name + ":lvl 2 mensagem recebida (" + c.body + ")");
        for (const std::string &e : log) EXPECT_NE(e.rfind("SAT-LIB|info|" + name + " mensagem recebida", 0), 0u) << e;
    }
}

// The log extraction empties the buffer after every successful exchange and
// decodes behind the fifth pipe only for the code 15000.
TEST(Payload, LogExtractionReplies) {
    Rig rig;
    struct Case {
        const char *what;
        std::string body;
        std::string decoded;
    };
    const std::string device_log = "linha 1\nlinha 2\n";
    const Case cases[] = {
        {"15000 with the log", "000082|15000|Transferência completa|||" + ziduve::emu::base64_encode(device_log),
         device_log},
        {"another code", "000082|15001|Código de ativação inválido|||TWFu", ""},
        {"15000 with four pipes", "000082|15000|Transferência completa||TWFu", ""},
        {"15000 with a log shorter than the document before", "000082|15000|Transferência completa|||TQ==", "M"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fill_with_cancellation(rig, 81);
        rig.sat().script(Behaviour::verbatim(c.body));
        const char *reply = rig.lib().ExtrairLogs(82, CODE);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply, c.body);
        EXPECT_EQ(rig.lib().Base64ToAscii(), c.decoded);
        // Zero bytes up to the buffer's end (2 MiB), as after a whole clearing.
        constexpr std::size_t DECODED_PAYLOAD_SIZE = 2097152;
        const char *payload = rig.lib().Base64ToAscii();
        const std::size_t zeros = std::count(payload, payload + DECODED_PAYLOAD_SIZE, '\0');
        EXPECT_EQ(zeros, DECODED_PAYLOAD_SIZE - c.decoded.size());
    }
}

// A failed exchange leaves the buffer as it was, for all three commands
// that decode.
TEST(Payload, FailedExchangeLeavesTheDecodedDocument) {
    Rig rig({.keep_open = false});
    fill_with_cancellation(rig, 91);
    rig.sat().remove_port();
    EXPECT_STREQ(rig.lib().ExtrairLogs(92, CODE), TEXT_OPEN_FAILED);
    EXPECT_STREQ(rig.lib().CancelarUltimaVenda(93, CODE, "CFe1", "<CFeCanc/>"), TEXT_OPEN_FAILED);
    EXPECT_STREQ(rig.lib().EnviarDadosVenda(94, CODE, "<CFe/>"), TEXT_OPEN_FAILED);
    EXPECT_STREQ(rig.lib().Base64ToAscii(), "Man");
}
