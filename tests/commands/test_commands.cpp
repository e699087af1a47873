// The sixteen commands through the loaded library against the device
// emulator: the request each one sends, its argument log line, the null
// arguments it refuses and the requests too long to send.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "rig.h"
#include "test_constants.h"

#if defined(__SANITIZE_ADDRESS__)
// Calls the library's commands one after another and compares what each leaves behind: the request
// the device received, the pointer and text returned, and the new log lines. The first three
// tables pair a call with its expected outcome, and their loops share one pattern: empty the log,
// make the call, then look only at what it added. Replies are pointers into storage that the
// library reuses, so a text needed after the next command is copied first. The last test runs its
// calls in a forked child with little memory left, and is skipped when this macro marks an address
// sanitizer build.
#define ZIDUVE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test has an #if of its own because a preprocessor without __has_feature could not
// parse it in the same expression as the defined() check.
#define ZIDUVE_TEST_ASAN 1
#endif
#endif

using namespace ziduve::test;

namespace {

using Call = std::function<const char *(Library &)>;

// One row of the first table. The calls capture local strings by reference, so those strings must
// be declared before the table and outlive it.
struct RequestCase {
    // Shown by SCOPED_TRACE, so that a failure tells which row it came from.
    const char *what;
    Call call;
    std::string request;   // as the device receives it
    std::string args_log;  // the argument line, without its timestamp
};

// A std::string, so that + can join it to string literals in the tables.
const std::string C = CODE;

// Repeats 0 to 9, so digits(12) is 012345678901. With each position readable, a text cut in the
// wrong place shows at once.
std::string digits(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
    return s;
}

}  // namespace

// Each command, in turn on one device: the request bytes, the reply text
// returned as the device framed it, and the argument line with every
// activation code masked and the long texts cut as the line says.
TEST(Commands, RequestAndArgumentLineOfEachCommand) {
    // One device serves all the rows, so request numbers grow from row to row.
    Rig rig;
    // 26 characters in all: the request carries them whole, the log line only the first 20.
    const std::string cnpj24 = digits(24) + "|x";
    // 60 characters, logged up to 47, which is the length of CFe and a 44-digit key.
    const std::string chave60 = "CFe" + digits(57);
    const std::string cnpj31 = digits(31);
    // 250 + 1 + 249 = 500 characters. The log keeps 400, so the cut falls after the pipe, among
    // the Ts.
    const std::string signature500 = std::string(250, 'S') + "|" + std::string(249, 'T');
    // 1500 characters, of which the log gives only the count.
    const std::string certificate1500 = std::string(1499, 'M') + "=";

    // Sessions are padded to six places with the sign counted: 42 gives 000042, -5 gives -00005,
    // and 1234567 stays whole. A cUF of 5 is sent as 05, but the number asked for by
    // ConsultarNumeroSessao is sent unpadded. Pipes inside an argument go out as they are. An
    // empty activation code is still masked, while a null one, where it is accepted, is logged as
    // nothing. The code change goes out as TrocarCodigoDeAtivacaoSAT, a longer name than the
    // exported one.
    const RequestCase cases[] = {
        {"session of six digits", [](Library &l) { return l.ConsultarSAT(42); }, "000042|ConsultarSAT",
         "LIB-SAT|info|ConsultarSAT:42 (args=none)"},
        {"session of seven digits", [](Library &l) { return l.ConsultarSAT(1234567); }, "1234567|ConsultarSAT",
         "LIB-SAT|info|ConsultarSAT:1234567 (args=none)"},
        {"negative session", [](Library &l) { return l.ConsultarSAT(-5); }, "-00005|ConsultarSAT",
         "LIB-SAT|info|ConsultarSAT:-5 (args=none)"},
        {"activation, cUF padded", [](Library &l) { return l.AtivarSAT(7, 1, CODE, ziduve::test::TAXPAYER_CNPJ, 5); },
         "000007|AtivarSAT|1|" + C + "|" + ziduve::test::TAXPAYER_CNPJ + "|05",
         "LIB-SAT|info|AtivarSAT:7 (args=codigoDeAtivacao=********, CNPJ=11222333000181, cUF=5)"},
        {"activation, long CNPJ with a pipe", [&](Library &l) { return l.AtivarSAT(8, 2, CODE, cnpj24.c_str(), 35); },
         "000008|AtivarSAT|2|" + C + "|" + cnpj24 + "|35",
         "LIB-SAT|info|AtivarSAT:8 (args=codigoDeAtivacao=********, CNPJ=" + cnpj24.substr(0, 20) + ", cUF=35)"},
        {"cancellation, long key",
         [&](Library &l) { return l.CancelarUltimaVenda(9, CODE, chave60.c_str(), "<CFeCanc>a|b</CFeCanc>"); },
         "000009|CancelarUltimaVenda|" + C + "|" + chave60 + "|<CFeCanc>a|b</CFeCanc>",
         "LIB-SAT|info|CancelarUltimaVenda:9 (args=codigoDeAtivacao=********, chave=" + chave60.substr(0, 47) +
             ", dadosCancelamento=<CFeCanc>a|b</CFeCanc>)"},
        {"cancellation, null key", [](Library &l) { return l.CancelarUltimaVenda(10, CODE, nullptr, "<x/>"); },
         "000010|CancelarUltimaVenda|" + C + "||<x/>",
         "LIB-SAT|info|CancelarUltimaVenda:10 (args=codigoDeAtivacao=********, chave=, dadosCancelamento=<x/>)"},
        {"end-to-end test, plain text", [](Library &l) { return l.TesteFimAFim(11, CODE, "<CFe>|</CFe>"); },
         "000011|TesteFimAFim|" + C + "|<CFe>|</CFe>",
         "LIB-SAT|info|TesteFimAFim:11 (args=codigoDeAtivacao=********, dadosVenda_s=<CFe>|</CFe>)"},
        {"operational status", [](Library &l) { return l.ConsultarStatusOperacional(12, CODE); },
         "000012|ConsultarStatusOperacional|" + C,
         "LIB-SAT|info|ConsultarStatusOperacional:12 (args=codigoDeAtivacao=********)"},
        {"network setup",
         [](Library &l) { return l.ConfigurarInterfaceDeRede(13, CODE, "<config>|<tipoLan>DHCP</tipoLan></config>"); },
         "000013|ConfigurarInterfaceDeRede|" + C + "|<config>|<tipoLan>DHCP</tipoLan></config>",
         "LIB-SAT|info|ConfigurarInterfaceDeRede:13 (args=codigoDeAtivacao=********, "
         "DadosConfiguracao=<config>|<tipoLan>DHCP</tipoLan></config>)"},
        {"session query, number unpadded", [](Library &l) { return l.ConsultarNumeroSessao(14, CODE, 42); },
         "000014|ConsultarNumeroSessao|" + C + "|42",
         "LIB-SAT|info|ConsultarNumeroSessao:14 (args=CodAtivacao=********, numeroSessao=42)"},
        {"last fiscal session", [](Library &l) { return l.ConsultarUltimaSessaoFiscal(15, CODE); },
         "000015|ConsultarUltimaSessaoFiscal|" + C,
         "LIB-SAT|info|ConsultarUltimaSessaoFiscal:15 (args=codigoDeAtivacao=********)"},
        {"signature, long texts",
         [&](Library &l) { return l.AssociarAssinatura(16, CODE, cnpj31.c_str(), signature500.c_str()); },
         "000016|AssociarAssinatura|" + C + "|" + cnpj31 + "|" + signature500,
         "LIB-SAT|info|AssociarAssinatura:16 (args=codativacao=********, CNPJvalue=" + cnpj31.substr(0, 20) +
             ", assinaturaCNPJs=" + signature500.substr(0, 400) + ")"},
        {"signature, null code", [](Library &l) { return l.AssociarAssinatura(17, nullptr, "1|2", "c2ln"); },
         "000017|AssociarAssinatura||1|2|c2ln",
         "LIB-SAT|info|AssociarAssinatura:17 (args=codativacao=, CNPJvalue=1|2, assinaturaCNPJs=c2ln)"},
        {"software update", [](Library &l) { return l.AtualizarSoftwareSAT(18, CODE); },
         "000018|AtualizarSoftwareSAT|" + C, "LIB-SAT|info|AtualizarSoftwareSAT:18 (args=CodigoAtivacao=********)"},
        {"log extraction", [](Library &l) { return l.ExtrairLogs(19, CODE); }, "000019|ExtrairLogs|" + C,
         "LIB-SAT|info|ExtrairLogs:19 (args=CodigoAtivacao=********)"},
        {"block", [](Library &l) { return l.BloquearSAT(20, CODE); }, "000020|BloquearSAT|" + C,
         "LIB-SAT|info|BloquearSAT:20 (args=CodigoAtivacao=********)"},
        {"unblock", [](Library &l) { return l.DesbloquearSAT(21, CODE); }, "000021|DesbloquearSAT|" + C,
         "LIB-SAT|info|DesbloquearSAT:21 (args=CodigoAtivacao=********)"},
        {"code change", [](Library &l) { return l.TrocarCodigoDeAtivacao(22, CODE, 1, "novo|1", "novo|2"); },
         "000022|TrocarCodigoDeAtivacaoSAT|" + C + "|1|novo|1|novo|2",
         "LIB-SAT|info|TrocarCodigoDeAtivacaoSAT:22 (args=CodigoAtivacao=********, opcao=1, "
         "novoCodigo=********, confNovoCodigo=********)"},
        {"empty activation code is masked too", [](Library &l) { return l.BloquearSAT(23, ""); }, "000023|BloquearSAT|",
         "LIB-SAT|info|BloquearSAT:23 (args=CodigoAtivacao=********)"},
        {"certificate, length logged",
         [&](Library &l) { return l.ComunicarCertificadoICPBRASIL(24, CODE, certificate1500.c_str()); },
         "000024|ComunicarCertificadoICPBRASIL|" + C + "|" + certificate1500,
         "LIB-SAT|info|ComunicarCertificadoICPBRASIL:24 (args=codigoDeAtivacao=********, Certificado_s=1500)"},
    };

    for (const RequestCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Requests are counted from 1, so the one this call brings is before + 1.
        const std::size_t before = rig.request_count();
        // Drops what earlier rows logged; otherwise an old line could satisfy the check below.
        rig.take_log();
        const char *reply = c.call(rig.lib());
        const ziduve::emu::Request request = rig.request(before + 1);
        EXPECT_EQ(request.data, c.request);
        ASSERT_NE(reply, nullptr);
        // The reply is optional and must be there before the next check reads through it.
        ASSERT_TRUE(request.reply.has_value());
        EXPECT_EQ(reply, *request.reply);  // returned as the device framed it
        // Looks for the line among the new entries, so other lines logged by the command do no
        // harm.
        EXPECT_LOGGED(rig.take_log(), c.args_log);
    }
}

// Two commands in a row return the same storage; the first text is gone.
TEST(Commands, EachReplyReplacesThePreviousInTheSameStorage) {
    Rig rig;
    const char *first = rig.lib().ConsultarSAT(1);
    ASSERT_NE(first, nullptr);
    // Copied now, because the next command overwrites the storage that `first` points to.
    const std::string first_text = first;
    const char *second = rig.lib().ConsultarStatusOperacional(2, CODE);
    // Both sides are plain pointers, so this compares addresses and not texts.
    EXPECT_EQ(first, second);
    // With a std::string on one side the texts are compared: the saved copy against what the
    // storage holds now.
    EXPECT_NE(first_text, second);
    // rfind with position 0 can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(std::string(second).rfind("000002|10000|", 0), 0u) << second;
}

// A refused null argument: a null pointer, the "(arg=NULL)" line under the
// exported name, nothing sent, and the previous reply still readable.
TEST(Commands, NullArgumentsAreRefusedWithoutTouchingThePreviousReply) {
    Rig rig;
    // The only request of this test. Its reply has to survive all the refusals below.
    const char *previous = rig.lib().ConsultarSAT(1);
    ASSERT_NE(previous, nullptr);
    // The copy is what shows at the end that the library's storage was not touched.
    const std::string previous_text = previous;

    // The name is the exported one: a refused TrocarCodigoDeAtivacao is logged under it, without
    // the SAT ending that its request and argument line carry.
    struct NullCase {
        const char *exported;
        Call call;
    };
    // Each row makes one argument null and gives the others a value, so the refusal can come from
    // that argument alone. The null key of CancelarUltimaVenda and the null code of
    // AssociarAssinatura are absent because they are accepted, as the first test shows. Session 2
    // throughout leaves the name as the only difference between the expected lines.
    const NullCase cases[] = {
        {"AtivarSAT", [](Library &l) { return l.AtivarSAT(2, 1, nullptr, ziduve::test::TAXPAYER_CNPJ, 35); }},
        {"AtivarSAT", [](Library &l) { return l.AtivarSAT(2, 1, CODE, nullptr, 35); }},
        {"EnviarDadosVenda", [](Library &l) { return l.EnviarDadosVenda(2, nullptr, "<CFe/>"); }},
        {"EnviarDadosVenda", [](Library &l) { return l.EnviarDadosVenda(2, CODE, nullptr); }},
        {"CancelarUltimaVenda", [](Library &l) { return l.CancelarUltimaVenda(2, nullptr, "CFe1", "<x/>"); }},
        {"CancelarUltimaVenda", [](Library &l) { return l.CancelarUltimaVenda(2, CODE, "CFe1", nullptr); }},
        {"TesteFimAFim", [](Library &l) { return l.TesteFimAFim(2, nullptr, "<CFe/>"); }},
        {"TesteFimAFim", [](Library &l) { return l.TesteFimAFim(2, CODE, nullptr); }},
        {"ConsultarStatusOperacional", [](Library &l) { return l.ConsultarStatusOperacional(2, nullptr); }},
        {"ConfigurarInterfaceDeRede", [](Library &l) { return l.ConfigurarInterfaceDeRede(2, nullptr, "<c/>"); }},
        {"ConfigurarInterfaceDeRede", [](Library &l) { return l.ConfigurarInterfaceDeRede(2, CODE, nullptr); }},
        {"ConsultarNumeroSessao", [](Library &l) { return l.ConsultarNumeroSessao(2, nullptr, 1); }},
        {"ConsultarUltimaSessaoFiscal", [](Library &l) { return l.ConsultarUltimaSessaoFiscal(2, nullptr); }},
        {"AssociarAssinatura", [](Library &l) { return l.AssociarAssinatura(2, CODE, nullptr, "c2ln"); }},
        {"AssociarAssinatura", [](Library &l) { return l.AssociarAssinatura(2, CODE, "1", nullptr); }},
        {"AtualizarSoftwareSAT", [](Library &l) { return l.AtualizarSoftwareSAT(2, nullptr); }},
        {"ExtrairLogs", [](Library &l) { return l.ExtrairLogs(2, nullptr); }},
        {"BloquearSAT", [](Library &l) { return l.BloquearSAT(2, nullptr); }},
        {"DesbloquearSAT", [](Library &l) { return l.DesbloquearSAT(2, nullptr); }},
        {"TrocarCodigoDeAtivacao", [](Library &l) { return l.TrocarCodigoDeAtivacao(2, nullptr, 1, "n", "n"); }},
        {"TrocarCodigoDeAtivacao", [](Library &l) { return l.TrocarCodigoDeAtivacao(2, CODE, 1, nullptr, "n"); }},
        {"TrocarCodigoDeAtivacao", [](Library &l) { return l.TrocarCodigoDeAtivacao(2, CODE, 1, "n", nullptr); }},
        {"ComunicarCertificadoICPBRASIL",
         [](Library &l) { return l.ComunicarCertificadoICPBRASIL(2, nullptr, "TWFu"); }},
        {"ComunicarCertificadoICPBRASIL", [](Library &l) { return l.ComunicarCertificadoICPBRASIL(2, CODE, nullptr); }},
    };

    for (const NullCase &c : cases) {
        SCOPED_TRACE(c.exported);
        rig.take_log();
        EXPECT_EQ(c.call(rig.lib()), nullptr);
        // The whole list is compared: the refusal must be the one line logged, with no argument
        // line beside it.
        EXPECT_EQ(rig.take_log(),
                  std::vector<std::string>{"LIB-SAT|info|" + std::string(c.exported) + ":2 (arg=NULL)"});
    }
    // Reads the old pointer again and compares its text with the copy.
    EXPECT_EQ(previous, previous_text);
    // Still the first ConsultarSAT alone, so no refused call reached the device.
    EXPECT_EQ(rig.request_count(), 1u);
}

// Long texts: the work copies keep 1,048,575 characters, as the argument
// line shows, and a request whose frame would not fit the 1 MiB frame area
// is not sent: the command returns the library's own error text.
TEST(Commands, LongTextsAreCutInTheWorkCopyAndOverlongRequestsAreNotSent) {
    Rig rig;
    // Must match the start of the request exactly, session included, because the largest text is
    // worked out from its length.
    const std::string end_to_end_prefix = "000031|TesteFimAFim|" + C + "|";
    // Fills the request up to the limit to the byte. By the values in bench.h the limit is 1048567
    // and the prefix takes 31 characters, which leaves 1048536.
    const std::string fits(MAX_REQUEST - end_to_end_prefix.size(), 'x');
    // 25 characters more than a work copy keeps; `cut` is what should remain of it in the argument
    // line.
    const std::string beyond_copy(WORK_COPY_TEXT + 25, 'y');
    const std::string cut(WORK_COPY_TEXT, 'y');

    // `sent` decides which half of the loop judges the row. `refusal` has a default, so that a row
    // that is sent can leave it out.
    struct LongCase {
        const char *what;
        Call call;
        std::string args_log;  // empty: not checked
        bool sent;
        std::string refusal = {};  // the error line when not sent
    };
    // Builds the error line from the command's name and session. It is tagged LIB with level erro,
    // unlike the LIB-SAT info line of the arguments.
    const auto refused = [](const char *name, int session) {
        return "LIB|erro|" + std::string(name) + ":" + std::to_string(session) +
               " requisicao maior que o limite do protocolo.";
    };
    // 2097152 characters, the very count the certificate's line must show, so that length is taken
    // from the full text and not from a cut copy.
    const std::string big(2 * 1048576, 'Z');
    // Sessions 31 and 32 take the same number of digits, so the second row is exactly one byte
    // over the limit. The temporary fits + "x" lives until the call returns. Texts beyond the copy
    // are logged cut and then refused, since even the cut text makes the request too long. So the
    // argument line comes even from a command that sends nothing.
    const LongCase cases[] = {
        {"request of the largest size", [&](Library &l) { return l.TesteFimAFim(31, CODE, fits.c_str()); },
         "LIB-SAT|info|TesteFimAFim:31 (args=codigoDeAtivacao=********, dadosVenda_s=" + fits + ")", true},
        {"one byte more", [&](Library &l) { return l.TesteFimAFim(32, CODE, (fits + "x").c_str()); }, "", false,
         refused("TesteFimAFim", 32)},
        {"end-to-end text beyond the copy", [&](Library &l) { return l.TesteFimAFim(33, CODE, beyond_copy.c_str()); },
         "LIB-SAT|info|TesteFimAFim:33 (args=codigoDeAtivacao=********, dadosVenda_s=" + cut + ")", false,
         refused("TesteFimAFim", 33)},
        {"network text beyond the copy",
         [&](Library &l) { return l.ConfigurarInterfaceDeRede(34, CODE, beyond_copy.c_str()); },
         "LIB-SAT|info|ConfigurarInterfaceDeRede:34 (args=codigoDeAtivacao=********, DadosConfiguracao=" + cut + ")",
         false, refused("ConfigurarInterfaceDeRede", 34)},
        {"cancellation text beyond the copy",
         [&](Library &l) { return l.CancelarUltimaVenda(35, CODE, "CFe1", beyond_copy.c_str()); },
         "LIB-SAT|info|CancelarUltimaVenda:35 (args=codigoDeAtivacao=********, chave=CFe1, dadosCancelamento=" + cut +
             ")",
         false, refused("CancelarUltimaVenda", 35)},
        {"certificate of 2 MiB", [&](Library &l) { return l.ComunicarCertificadoICPBRASIL(36, CODE, big.c_str()); },
         "LIB-SAT|info|ComunicarCertificadoICPBRASIL:36 (args=codigoDeAtivacao=********, Certificado_s=2097152)", false,
         refused("ComunicarCertificadoICPBRASIL", 36)},
        {"signature of 2 MiB", [&](Library &l) { return l.AssociarAssinatura(37, CODE, "1", big.c_str()); },
         "LIB-SAT|info|AssociarAssinatura:37 (args=codativacao=********, CNPJvalue=1, assinaturaCNPJs=" +
             big.substr(0, 400) + ")",
         false, refused("AssociarAssinatura", 37)},
        {"key of 2 MiB", [&](Library &l) { return l.CancelarUltimaVenda(38, CODE, big.c_str(), "<x/>"); }, "", false,
         refused("CancelarUltimaVenda", 38)},
    };

    for (const LongCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = rig.request_count();
        rig.take_log();
        const char *reply = c.call(rig.lib());
        ASSERT_NE(reply, nullptr);
        // Read once and kept, because take_log() gives each entry a single time and two checks
        // need this list.
        const std::vector<std::string> log = rig.take_log();
        if (!c.args_log.empty()) {
            EXPECT_LOGGED(log, c.args_log);
        }
        if (c.sent) {
            // The size at the device shows that the largest request arrived whole.
            EXPECT_EQ(rig.request(before + 1).data.size(), MAX_REQUEST);
            // Any answer from the device will do here, as long as it is not the library's refusal.
            EXPECT_STRNE(reply, TEXT_REQUEST_TOO_LONG);
            // What follows holds for refused rows only.
            continue;
        }
        // A refusal returns a text and not a null pointer, which is kept for null arguments.
        EXPECT_STREQ(reply, TEXT_REQUEST_TOO_LONG);
        EXPECT_LOGGED(log, c.refusal);
        // An unchanged count shows that the request was held back entirely and not cut to fit.
        EXPECT_EQ(rig.request_count(), before);
    }
    // The device is still served normally afterwards.
    const char *reply = rig.lib().ConsultarSAT(39);
    ASSERT_NE(reply, nullptr);
    // The answer carries this call's own session, so no refused request left anything in the way.
    EXPECT_EQ(std::string(reply).rfind("000039|08000|", 0), 0u) << reply;
}

// When the heap refuses a work block the command sends nothing and returns
// the library's own text. The refusal comes from an address-space limit in
// a child process, a little above what the child has mapped already.
TEST(Commands, HeapRefusalGivesTheLibrarysOwnText) {
#ifdef ZIDUVE_TEST_ASAN
    GTEST_SKIP() << "the address sanitizer needs more address space than such a limit leaves";
#endif
    // Made before the fork, so the child starts with the library loaded and needs no memory for
    // that under the limit.
    Rig rig;
    // The limit is set in a child because it would otherwise stay on the test process: a lowered
    // hard limit cannot be raised again without privilege.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        long pages = 0;
        // The first field of statm is the size of the address space in pages. If it cannot be
        // read, `pages` stays 0 and the child gives up below.
        std::ifstream("/proc/self/statm") >> pages;
        // Leaves 256 KiB above what is mapped, less than a work copy of 1,048,575 characters
        // needs. With 10000 pages of 4096 bytes the limit is 40960000 + 262144 = 41222144 bytes.
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (256u << 10);
        const rlimit r{limit, limit};
        // _exit and not exit, so that the child does not run the parent's exit handlers or flush
        // its buffers a second time.
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &r) != 0) ::_exit(3);
        // The child makes no gtest checks: a failure recorded there would be lost to the parent,
        // so the outcome travels in the exit status.
        const char *end_to_end = rig.lib().TesteFimAFim(41, CODE, "<CFe/>");
        const char *sale = rig.lib().EnviarDadosVenda(42, CODE, "<CFe/>");
        // One bit for each command. A null reply counts as wrong too, and is tested first because
        // strcmp may not be given one.
        const int wrong = (end_to_end == nullptr || std::strcmp(end_to_end, TEXT_OUT_OF_MEMORY) != 0 ? 1 : 0) |
                          (sale == nullptr || std::strcmp(sale, TEXT_OUT_OF_MEMORY) != 0 ? 2 : 0);
        ::_exit(wrong);
    }
    int status = 0;
    // Waits for the child to end, so its log lines are complete before they are read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status means something only after a normal exit; a child killed by a signal fails
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: end-to-end test, 2: sale, 3: no limit set";
    // The child wrote to the same log file, so the parent can read its lines.
    const std::vector<std::string> log = rig.take_log();
    EXPECT_LOGGED(log, "LIB|erro|TesteFimAFim:41 memoria insuficiente.");
    EXPECT_LOGGED(log, "LIB|erro|EnviarDadosVenda:42 memoria insuficiente.");
    // Both commands must fail before anything is sent, not after a partial exchange.
    EXPECT_EQ(rig.request_count(), 0u);
}
