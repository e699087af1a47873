// The command-line tool's own logic: reply fields, exit status, text
// arguments, secrets and saved documents.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "scratch_dir.h"
#include "test_constants.h"

namespace cli = ziduve::cli;
namespace fs = std::filesystem;
using ziduve::test::read_file;
using ziduve::test::ScratchDir;

namespace {

// Shortens the call in the tests below; the names come back in the order of the reply's fields.
std::vector<std::string> names_of(const std::string &command, const std::string &reply) {
    return cli::field_names(command, reply);
}

}  // namespace

// ---- Field names --------------------------------------------------------------

struct LayoutCase {
    // A command, a raw reply to it, and the name expected for each field in order. The number of
    // names is part of the check, as whole vectors are compared.
    const char *command;
    const char *reply;
    std::vector<std::string> names;
};

TEST(CliFields, NamesFollowTheLayoutOfEachCommand) {
    using Names = std::vector<std::string>;
    // head is taken by value, so appending to it leaves common and fiscal_head unchanged for the
    // next use.
    const auto with = [](Names head, std::initializer_list<const char *> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const Names common = {"numeroSessao", "EEEEE", "mensagem", "cod", "mensagemSEFAZ"};
    // The sale and the cancellation put CCCC after the code.
    const Names fiscal_head = {"numeroSessao", "EEEEE", "CCCC", "mensagem", "cod", "mensagemSEFAZ"};
    // Six head fields and six of its own make 12, as many as the full sale reply below splits
    // into. Empty fields between pipes count.
    const Names sale = with(fiscal_head, {"arquivoCFeSAT", "timeStamp", "chaveConsulta", "valorTotalCFe",
                                          "CPFCNPJValue", "assinaturaQRCODE"});
    // Differs from the sale in one name only: the document is arquivoCFeBase64 here and
    // arquivoCFeSAT there.
    const Names cancellation = with(fiscal_head, {"arquivoCFeBase64", "timeStamp", "chaveConsulta", "valorTotalCFe",
                                                  "CPFCNPJValue", "assinaturaQRCODE"});
    // A reply ending in two pipes has five fields, the last two empty. Names stop where the reply
    // stops, so 000011 gets two. The code matters as well as the command: ExtrairLogs with 15002
    // is no success, so its sixth field is campo6, counted from 1, and not arquivoLog.
    const std::vector<LayoutCase> cases = {
        {"ConsultarSAT", "000001|08000|SAT em Operação||", common},
        {"BloquearSAT", "000001|16000|Equipamento SAT bloqueado com sucesso.||", common},
        {"AtivarSAT", "000002|04000|Ativado corretamente|0000|ok|MIIBcsr", with(common, {"CSR"})},
        {"ExtrairLogs", "000003|15000|Transferência completa|||bG9n", with(common, {"arquivoLog"})},
        {"TesteFimAFim", "000004|09000|Emitido com sucesso|||PD94|20260101120000|123|CFe35",
         with(common, {"arquivoCFeBase64", "timeStamp", "numDocFiscal", "chaveConsulta"})},
        {"EnviarDadosVenda",
         "000005|06000|0000|Emitido com sucesso + conteúdo notas.|||PD94|20260101120000|"
         "CFe35|10.00||QRsig",
         sale},
        {"CancelarUltimaVenda",
         "000006|07000|0000|Cupom cancelado com sucesso.|||PD94|20260101120000|"
         "CFe35|10.00||QRsig",
         cancellation},
        // A device error names the common head only: five fields, six for
        // the sale and the cancellation.
        {"AtivarSAT", "000007|04001|Código de ativação inválido||", common},
        {"EnviarDadosVenda", "000008|06010|1999|Erro de validação do conteúdo.||", fiscal_head},
        // Fields beyond the layout keep their place under a generic name.
        {"ConsultarSAT", "000009|08000|SAT em Operação|||extra", with(common, {"campo6"})},
        {"ExtrairLogs", "000010|15002|Erro na transferência|||x", with(common, {"campo6"})},
        {"ConsultarSAT", "000011|08000", {"numeroSessao", "EEEEE"}},
        // Stored replies are named by the command that their code belongs to.
        {"ConsultarNumeroSessao", "000005|06000|0000|ok|||PD94|20260101120000|CFe35|10.00||QRsig", sale},
        {"ConsultarUltimaSessaoFiscal", "000006|07000|0000|ok|||PD94|t|CFe35|1.00||q", cancellation},
        {"ConsultarNumeroSessao", "000001|08000|SAT em Operação||", common},
        {"ConsultarNumeroSessao", "000012|11003|Sessão não existe||", common},
        {"ConsultarNumeroSessao", "000013|06010|1999|Erro||", fiscal_head},
    };
    for (const LayoutCase &c : cases) EXPECT_EQ(names_of(c.command, c.reply), c.names) << c.command << ": " << c.reply;
}

TEST(CliFields, StatusNamesAllTwentyThreeFields) {
    // The three closing pipes leave fields 4 and 5 empty, so the values v1 to v23 start at the
    // sixth field.
    std::string reply = "000001|10000|Resposta com Sucesso.|||";
    for (int i = 1; i <= 23; ++i) {
        reply += 'v';
        reply += std::to_string(i);
        // No pipe after the last value, which would add an empty 29th field.
        if (i < 23) reply += '|';
    }
    std::vector<std::string> names = names_of("ConsultarStatusOperacional", reply);
    // Five common fields and 23 of the status. Value vN therefore sits at index N + 4: v1 at 5, v6
    // at 10 and v23 at 27.
    ASSERT_EQ(names.size(), 28u);
    EXPECT_EQ(names[5], "NSERIE");
    EXPECT_EQ(names[10], "LAN_GW");
    EXPECT_EQ(names[20], "ULTIMO_CF_E_SAT");
    EXPECT_EQ(names[27], "ESTADO_OPERACAO");
    EXPECT_EQ(cli::reply_field("ConsultarStatusOperacional", reply, "ESTADO_OPERACAO"), "v23");
    // CSR belongs to the layout of AtivarSAT, so here it is an unknown name. That gives nullopt,
    // which a caller can tell from a field that is present but empty.
    EXPECT_EQ(cli::reply_field("ConsultarStatusOperacional", reply, "CSR"), std::nullopt);
}

TEST(CliFields, FormatShortensDocumentsAndPassesErrorTextsThrough) {
    std::string doc(5000, 'Q');
    std::string reply = "000005|06000|0000|Emitido|||" + doc + "|20260101120000|CFe351|10.00||sig";
    std::string out = cli::format_fields("EnviarDadosVenda", reply);
    EXPECT_NE(out.find("EEEEE: 06000\n"), std::string::npos);
    EXPECT_NE(out.find("mensagem: Emitido\n"), std::string::npos);
    EXPECT_NE(out.find("chaveConsulta: CFe351\n"), std::string::npos);
    // The first 40 characters are kept, followed by the full length of the value.
    EXPECT_NE(out.find("arquivoCFeSAT: " + std::string(40, 'Q') + "... (5000 caracteres)\n"), std::string::npos);
    // A run of 41 anywhere in the output would mean that more of the document leaked through than
    // the 40 shown.
    EXPECT_EQ(out.find(std::string(41, 'Q')), std::string::npos);
    // A short value stays whole.
    EXPECT_NE(cli::format_fields("ExtrairLogs", "1|15000|ok|||bG9n").find("arquivoLog: bG9n\n"), std::string::npos);

    // A text without pipes is no reply, so it gets no field name, only a line end.
    EXPECT_EQ(cli::format_fields("ConsultarSAT", "Erro ao tentar abrir a porta"), "Erro ao tentar abrir a porta\n");
}

// ---- Exit status ----------------------------------------------------------

// --json: the reply whole, each field by its layout's name (documents
// whole, unlike --campos), a library text as an error, and bytes that are
// not UTF-8 read as Latin-1 rather than refused.
TEST(CliJson, RepliesAsObjectsWithNamedFields) {
    // A null reply stands for a library call that returned no text at all.
    struct Case {
        const char *command;
        const char *reply;
        const char *json;
    };
    const std::string document(200, 'Q');
    const std::string sale = "000005|06000|0000|Emitido|||" + document + "|20260101120000|CFe35|10.00||QR";
    // Bytes f3 and e1 are ó and á in Latin-1 and must come out as UTF-8. That literal is split
    // because a hex escape takes in every hex digit after it: unsplit, \xf3d would swallow the d
    // of "digo".
    const std::vector<Case> cases = {
        {"ConsultarSAT", "000001|08000|SAT em Operação||",
         R"({"comando":"ConsultarSAT","resposta":"000001|08000|SAT em Operação||","campos":{"numeroSessao":"000001",)"
         R"("EEEEE":"08000","mensagem":"SAT em Operação","cod":"","mensagemSEFAZ":""}})"},
        {"ConsultarSAT", "Erro ao tentar abrir a porta",
         R"({"comando":"ConsultarSAT","erro":"Erro ao tentar abrir a porta"})"},
        {"ConsultarSAT", nullptr, R"({"comando":"ConsultarSAT","erro":null})"},
        {"BloquearSAT",
         "000002|16001|c\xf3"
         "digo inv\xe1"
         "lido||",
         R"({"comando":"BloquearSAT","resposta":"000002|16001|código inválido||","campos":{"numeroSessao":"000002",)"
         R"("EEEEE":"16001","mensagem":"código inválido","cod":"","mensagemSEFAZ":""}})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        // The whole string is compared, so the order of the members and the absence of spaces are
        // fixed too.
        EXPECT_EQ(cli::reply_json(c.command, c.reply), c.json);
    }
    const std::string json = cli::reply_json("EnviarDadosVenda", sale.c_str());
    // 200 characters is beyond the 40 at which format_fields cuts, so the whole document must be
    // found here.
    EXPECT_NE(json.find(R"("arquivoCFeSAT":")" + document + "\""), std::string::npos) << json;
    EXPECT_NE(json.find(R"("chaveConsulta":"CFe35")"), std::string::npos) << json;
    // A helper's result is a plain value and not a piped reply, so the object has no campos.
    EXPECT_EQ(cli::helper_json("VersaoLib", "4.7.0"), R"({"comando":"VersaoLib","resposta":"4.7.0"})");
}

TEST(CliExitStatus, FollowsTheCodeInTheSecondField) {
    struct Case {
        const char *reply;
        int status;
    };
    // The second field decides. A success code gives 0 and is compared as a number, so 6000 equals
    // 06000. Another number gives 1, a lone 0 included. If the field is missing, empty or not
    // purely digits, as in "08 000", there was no device reply to judge and the result is 2.
    const Case cases[] = {
        {"000001|08000|SAT em Operação||", 0},
        {"000001|06000|0000|Emitido|||PD94", 0},
        {"000001|6000|", 0},  // a code read back as a number
        {"000001|06010|1999|Erro de validação||", 1},
        {"000001|11003|Sessão não existe||", 1},
        {"000001|08098|SAT em processamento||", 1},
        {"000001|0", 1},
        {"Erro ao tentar abrir a porta", 2},
        {"Timeout durante a comunicação com o SAT.", 2},
        {"Erro na compressão dos dados", 2},
        {"", 2},
        {"000001|", 2},
        {"000001|abcde|x", 2},
        {"000001|08 000|x", 2},
        {"|||", 2},
        {nullptr, 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cli::exit_status_for_reply(c.reply), c.status) << (c.reply ? c.reply : "NULL");
    // This call returns a number and no reply text, so failure is 2, as for a library error, and
    // not 1.
    EXPECT_EQ(cli::exit_status_for_set_porta(0), 0);
    EXPECT_EQ(cli::exit_status_for_set_porta(-1), 2);
}

// ---- Text arguments -----------------------------------------------------

TEST(CliTextArgument, AtFileReadsTheFileWithoutTrailingLineEnds) {
    ScratchDir dir;
    std::string xml = "<CFe>\n  <infCFe versaoDadosEnt=\"0.07\"/>\n</CFe>";
    // Mixed line ends are added after the document. All of them must go, while the line breaks
    // inside it stay.
    std::string path = dir.write("venda.xml", xml + "\r\n\n");
    EXPECT_EQ(cli::read_text_argument("--dadosVenda", "@" + path, false), xml);
    // The last argument tells whether the value is a single field of the piped request (true),
    // where a pipe or line break is refused, or a document (false), where both are allowed.
    EXPECT_EQ(cli::read_text_argument("--CNPJ", ziduve::test::SOFTWARE_HOUSE_CNPJ, true),
              ziduve::test::SOFTWARE_HOUSE_CNPJ);
    // A doubled @ stands for one literal @, the way to pass a text that starts with it without
    // having it read as a file name.
    EXPECT_EQ(cli::read_text_argument("--chave", "@@literal", true), "@literal");
    // Documents may hold pipes and line breaks; they are the request's last field.
    EXPECT_EQ(cli::read_text_argument("--assinaturaCNPJs", "a|b\nc", false), "a|b\nc");
}

TEST(CliTextArgument, RefusesWhatTheLibraryWouldCutOrMisread) {
    ScratchDir dir;
    std::string missing = (dir.path() / "nao-existe.xml").string();
    try {
        cli::read_text_argument("--dadosVenda", "@" + missing, false);
        FAIL() << "missing file accepted";
    } catch (const cli::UsageError &e) {
        // The path may be shown here, unlike in read_secret, whose messages must leave it out.
        EXPECT_NE(std::string(e.what()).find(missing), std::string::npos);
    }
    // An @ with no path after it is refused rather than taken as an empty text.
    EXPECT_THROW(cli::read_text_argument("--dadosVenda", "@", false), cli::UsageError);
    // The explicit length 3 is needed: built from the literal alone, the string would end at the
    // NUL and the file would hold just "a".
    EXPECT_THROW(cli::read_text_argument("--dadosVenda", "@" + dir.write("nul.xml", std::string("a\0b", 3)), false),
                 cli::UsageError);

    // The limit itself is accepted and one byte more is refused, both from a file and, below, when
    // given directly.
    std::string largest(cli::MAX_TEXT_ARGUMENT, 'x');
    EXPECT_EQ(cli::read_text_argument("--dadosVenda", "@" + dir.write("max.xml", largest), false).size(),
              cli::MAX_TEXT_ARGUMENT);
    EXPECT_THROW(cli::read_text_argument("--dadosVenda", "@" + dir.write("big.xml", largest + "x"), false),
                 cli::UsageError);
    EXPECT_THROW(cli::read_text_argument("--dadosVenda", largest + "x", false), cli::UsageError);

    // One field of the request: a pipe or line break would shift the others.
    for (const char *bad : {"123|456", "123\n456", "123\r"})
        EXPECT_THROW(cli::read_text_argument("--CNPJ", bad, true), cli::UsageError) << bad;
}

// ---- Secrets ----------------------------------------------------------------

class CliSecret : public ::testing::Test {
protected:
    static constexpr const char *ENV = "ZIDUVE_TEST_CODIGO";
    // setenv changes the environment of the whole process. Removing the variable after each test,
    // failed ones included, keeps its value from reaching the next one.
    void TearDown() override { ::unsetenv(ENV); }
};

TEST_F(CliSecret, OptionFirstThenEnvironment) {
    ::setenv(ENV, "do-ambiente", 1);
    // Both sources are set here, so this shows that the option wins.
    EXPECT_EQ(cli::read_secret("--codigoDeAtivacao", std::string("da-opcao"), ENV), "da-opcao");
    EXPECT_EQ(cli::read_secret("--codigoDeAtivacao", std::nullopt, ENV), "do-ambiente");

    ScratchDir dir;
    std::string path = dir.write("codigo", "do-arquivo\n");
    // The line end after the code in the file is dropped; kept, it would be refused as part of the
    // code.
    EXPECT_EQ(cli::read_secret("--codigoDeAtivacao", "@" + path, ENV), "do-arquivo");
    // A variable's value is the code itself, an "@" in it included.
    ::setenv(ENV, ("@" + path).c_str(), 1);
    EXPECT_EQ(cli::read_secret("--codigoDeAtivacao", std::nullopt, ENV), "@" + path);
    ::setenv(ENV, "@@dobrado", 1);
    EXPECT_EQ(cli::read_secret("--codigoDeAtivacao", std::nullopt, ENV), "@@dobrado");
}

// Whichever way a code is given wrongly, the message names the option or
// the variable but holds nothing of what was given in the code's place.
TEST_F(CliSecret, NoMessageHoldsTheGivenValue) {
    ScratchDir dir;
    // Seven bytes with the NUL in the middle; the length keeps what follows it.
    const std::string with_nul = dir.write("codigo-nul", std::string("abc\0def", 7));
    const std::string with_pipe = dir.write("codigo-barra", "abc|def");
    // option and env are the two sources, and an empty one is not given. secret_part is searched
    // for in the message.
    struct Case {
        std::optional<std::string> option;
        const char *env;
        std::string secret_part;  // what must not show
    };
    // In the file cases the text to hide is the file's name: a code that happens to begin with @
    // is taken for a path, so a message quoting the path would print the code.
    const std::vector<Case> cases = {
        {"@" + (dir.path() / "sigiloso-ausente").string(), nullptr, "sigiloso-ausente"},
        {"@" + with_nul, nullptr, "codigo-nul"},
        {"@" + with_pipe, nullptr, "codigo-barra"},
        {std::string("sigiloso|1"), nullptr, "sigiloso"},
        {std::string("sigiloso\n1"), nullptr, "sigiloso"},
        {std::nullopt, "sigiloso|1", "sigiloso"},
        {std::nullopt, "sigiloso\r", "sigiloso"},
        {std::nullopt, "@sigiloso|x", "sigiloso"},
    };
    for (const Case &c : cases) {
        // The variable is set or removed for each case, so a value from an earlier case cannot
        // serve as the fallback.
        if (c.env) ::setenv(ENV, c.env, 1);
        else ::unsetenv(ENV);
        try {
            cli::read_secret("--codigoDeAtivacao", c.option, ENV);
            // Records the failure and goes on with the remaining cases, where FAIL would end the
            // test.
            ADD_FAILURE() << "accepted: " << c.secret_part;
        } catch (const cli::UsageError &e) {
            const std::string message = e.what();
            EXPECT_EQ(message.find(c.secret_part), std::string::npos) << message;
            // Either name will do, since the code may have come from the option or from the
            // variable.
            EXPECT_TRUE(message.find("--codigoDeAtivacao") != std::string::npos ||
                        message.find(ENV) != std::string::npos)
                << message;
        }
    }
}

TEST_F(CliSecret, MissingOrBadCodeIsAUsageErrorThatHidesTheCode) {
    ::unsetenv(ENV);
    try {
        cli::read_secret("--CodigoAtivacao", std::nullopt, ENV);
        FAIL() << "no code accepted";
    } catch (const cli::UsageError &e) {
        std::string msg = e.what();
        // With no code at all the message names both the option and the variable, so the user
        // learns both ways to give one.
        EXPECT_NE(msg.find("--CodigoAtivacao"), std::string::npos);
        EXPECT_NE(msg.find(ENV), std::string::npos);
    }
    ::setenv(ENV, "", 1);
    // A variable that is set but empty counts as no code.
    EXPECT_THROW(cli::read_secret("--CodigoAtivacao", std::nullopt, ENV), cli::UsageError);
    // An empty option is refused as well, the variable being empty at this point too.
    EXPECT_THROW(cli::read_secret("--CodigoAtivacao", std::string(""), ENV), cli::UsageError);

    ::setenv(ENV, "segredo|123", 1);
    try {
        cli::read_secret("--CodigoAtivacao", std::nullopt, ENV);
        FAIL() << "pipe accepted";
    } catch (const cli::UsageError &e) {
        // Only the pipe makes this value invalid, and the message must not quote the rest of it.
        EXPECT_EQ(std::string(e.what()).find("segredo"), std::string::npos) << e.what();
    }
}

// ---- Base64 -------------------------------------------------------------------

TEST(CliBase64, DecodesWithOrWithoutPaddingAndLineBreaks) {
    struct Case {
        const char *in;
        std::optional<std::string> out;
    };
    // Two characters hold 12 bits and give one byte, so TQ is M with or without its padding; a
    // lone T has 6 bits and gives none. Padding, when present, must be exact: TQ= has too little,
    // TQ=== too much, and TW=u goes on after it. Line ends are skipped, but a space or a pipe is
    // an error. Empty input gives an empty result, not nullopt.
    const Case cases[] = {
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"TQ", "M"},
        {"", ""},
        {"TWFu\r\nTWE=", "ManMa"},
        {"TW\nFu", "Man"},
        {"PD94bWw+", "<?xml>"},
        {"TW=u", std::nullopt},
        {"T", std::nullopt},
        {"TQ=", std::nullopt},
        {"TQ===", std::nullopt},
        {"TWFu|MjAy", std::nullopt},
        {"TW u", std::nullopt},
    };
    for (const Case &c : cases) EXPECT_EQ(cli::decode_base64(c.in), c.out) << c.in;
}

// ---- Saved documents ----------------------------------------------------------

TEST(CliDocuments, FileNamesComeFromAPlainKeyOnly) {
    const std::string key = "CFe35150661099008000141599000017900000183945040";
    EXPECT_EQ(cli::cfe_file_name(key, ""), key + ".xml");
    EXPECT_EQ(cli::cfe_file_name(key, "-cancelamento"), key + "-cancelamento.xml");
    // Digits alone get the CFe prefix, and fewer than 44 of them are accepted.
    EXPECT_EQ(cli::cfe_file_name("3515066109", ""), "CFe3515066109.xml");
    const std::string bad_keys[] = {"", "../../etc/passwd", "CFe35/1", "CFe 35", ".", std::string(101, '1')};
    // The name becomes part of a path, so a key with a slash, dot or space gives no name at all;
    // neither does an empty one or one of 101 digits.
    for (const std::string &bad : bad_keys) EXPECT_EQ(cli::cfe_file_name(bad, ""), std::nullopt) << bad;

    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 1767225600 is midnight on 1 January 2026 in UTC; 13 hours, 5 minutes and 9 seconds later
    // gives 20260101130509. TZ is set to UTC above so that the machine's own zone does not change
    // the name.
    EXPECT_EQ(cli::log_file_name(1767225600 + 3600 * 13 + 60 * 5 + 9), "sat-log-20260101130509.txt");
}

TEST(CliDocuments, SaveWritesTheBytesAndNeverReplacesAFile) {
    ScratchDir dir;
    fs::path out = dir.path() / "docs" / "sub";
    // Neither docs nor sub exists yet, so both levels have to be created.
    cli::prepare_output_dir(out);
    ASSERT_TRUE(fs::is_directory(out));

    fs::path first = cli::save_document(out, "CFe35.xml", "<CFe>um</CFe>");
    fs::path second = cli::save_document(out, "CFe35.xml", "<CFe>dois</CFe>");
    EXPECT_EQ(first, out / "CFe35.xml");
    // The name is already taken, so a number goes in before the extension; the first file must
    // keep its content.
    EXPECT_EQ(second, out / "CFe35-1.xml");
    EXPECT_EQ(read_file(first), "<CFe>um</CFe>");
    EXPECT_EQ(read_file(second), "<CFe>dois</CFe>");

    std::string bytes = "linha 1\r\nação\n";
    // The CR LF and the UTF-8 bytes must come back unchanged, with no conversion of line ends.
    EXPECT_EQ(read_file(cli::save_document(out, "sat-log-1.txt", bytes)), bytes);

    // Saving does not create the folder: prepare_output_dir has to run first.
    EXPECT_THROW(cli::save_document(dir.path() / "nao-existe", "x.xml", "x"), std::runtime_error);
    std::string file = dir.write("arquivo", "x");
    // A regular file stands where the folder should be. That is a wrong argument, hence UsageError
    // and not the runtime_error of a failed save.
    EXPECT_THROW(cli::prepare_output_dir(file), cli::UsageError);
}
