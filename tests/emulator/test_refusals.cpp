// Every answer the emulated device can refuse with, and the answers that
// move it from state to state, through the loaded library: the standard's
// code, its text and the number of fields of the reply.
#include <gtest/gtest.h>

#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "fields.h"
#include "rig.h"
#include "test_constants.h"

namespace {

using ziduve::test::CODE;
constexpr const char *WRONG = "outro-codigo";
constexpr const char *TAXPAYER = ziduve::test::TAXPAYER_CNPJ;
constexpr const char *SOFTWARE_HOUSE = ziduve::test::SOFTWARE_HOUSE_CNPJ;

// Building a std::string from a null pointer is undefined, so a null reply becomes empty text; the
// size check in the loop then reports it under the step's name.
std::vector<std::string> fields(const char *reply) { return ziduve::test::split_fields(reply ? reply : ""); }

std::string example(const std::string &name) {
    return ziduve::test::read_file(std::string(ZIDUVE_EXAMPLES_DIR) + "/" + name);
}

// Changes the first occurrence only. When the text sought is absent the document comes back
// unchanged, so an edit to the example files can turn a bad document into a good one, and the step
// then fails on its code.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

struct Step {
    std::string name;
    // Kept as a function so that the call happens when the loop reaches the step, in the state the
    // earlier steps left.
    std::function<const char *()> call;
    std::string code;
    std::string text;
    // Counts the whole reply, session number and empty fields included: "001001|04099|Erro
    // desconhecido na ativacao||" has 5.
    std::size_t field_count;
    // Left empty, it demands that both cod and mensagemSEFAZ be empty, which holds for successes
    // and for refusals that have nothing to do with the document.
    std::string sefaz{};  // for a content rejection: a part of mensagemSEFAZ
};

}  // namespace

TEST(Refusals, EveryRefusalHasTheStandardsCodeTextAndLayout) {
    ziduve::test::Rig rig({.log_enable = false, .activation_code = std::nullopt});  // a new device
    ziduve::test::Library &lib = rig.lib();
    ASSERT_TRUE(lib.loaded());

    int session = 1000;
    const auto s = [&] { return ++session; };
    const std::string sale = example("cfe-venda.xml");
    const std::string sign_ac = sale.substr(sale.find("<signAC>") + 8,
                                            sale.find("</signAC>") - sale.find("<signAC>") - 8);
    const std::string cnpjs = std::string(SOFTWARE_HOUSE) + TAXPAYER;
    const std::string network = "<config><tipoInter>ETHE</tipoInter><tipoLan>DHCP</tipoLan></config>";
    std::string last_key;  // "CFe" + 44 digits of the last sale
    const auto cancellation = [&](const std::string &key) {
        return replaced(example("cfe-cancelamento.xml"), "CFe35261211222333000181599000040190000014829139", key);
    };
    const auto sell = [&](const std::string &code, const std::string &document) {
        const char *reply = lib.EnviarDadosVenda(s(), code.c_str(), document.c_str());
        const auto f = fields(reply);
        if (f.size() > 8 && f[1] == "06000") last_key = f[8];
        return reply;
    };
    const std::string bad_document = replaced(sale, "<vMP>50.00</vMP>", "<vMP>10.00</vMP>");
    const std::string other_signature = replaced(sale, sign_ac, "T3V0cmFBc3NpbmF0dXJh");
    std::string bad_amount = replaced(sale, "<vUnCom>18.90</vUnCom>", "<vUnCom>23058430000000000.00</vUnCom>");

    // The commands that check the activation code, each called with the
    // code given: the family of its reply codes, the fields of its refusal,
    // and what a new device answers it.
    enum class NewDevice { NotActive, WrongCode, Accepts };
    struct CodeCheck {
        const char *command;
        std::function<const char *(const char *code)> call;
        const char *family;
        std::size_t field_count;
        NewDevice new_device;
    };
    const std::vector<CodeCheck> code_checks = {
        {"ComunicarCertificadoICPBRASIL",
         [&](const char *c) { return lib.ComunicarCertificadoICPBRASIL(s(), c, "QUJD"); }, "05", 5,
         NewDevice::WrongCode},
        {"EnviarDadosVenda", [&](const char *c) { return sell(c, sale); }, "06", 6, NewDevice::NotActive},
        {"CancelarUltimaVenda",
         [&](const char *c) { return lib.CancelarUltimaVenda(s(), c, "CFe1", cancellation("CFe1").c_str()); }, "07", 6,
         NewDevice::WrongCode},
        {"TesteFimAFim", [&](const char *c) { return lib.TesteFimAFim(s(), c, sale.c_str()); }, "09", 5,
         NewDevice::NotActive},
        {"ConsultarStatusOperacional", [&](const char *c) { return lib.ConsultarStatusOperacional(s(), c); }, "10", 5,
         NewDevice::WrongCode},
        {"ConsultarNumeroSessao", [&](const char *c) { return lib.ConsultarNumeroSessao(s(), c, 1); }, "11", 5,
         NewDevice::NotActive},
        {"ConfigurarInterfaceDeRede",
         [&](const char *c) { return lib.ConfigurarInterfaceDeRede(s(), c, network.c_str()); }, "12", 5,
         NewDevice::Accepts},
        {"AssociarAssinatura",
         [&](const char *c) { return lib.AssociarAssinatura(s(), c, cnpjs.c_str(), sign_ac.c_str()); }, "13", 5,
         NewDevice::WrongCode},
        {"AtualizarSoftwareSAT", [&](const char *c) { return lib.AtualizarSoftwareSAT(s(), c); }, "14", 5,
         NewDevice::WrongCode},
        {"ExtrairLogs", [&](const char *c) { return lib.ExtrairLogs(s(), c); }, "15", 5, NewDevice::WrongCode},
        {"BloquearSAT", [&](const char *c) { return lib.BloquearSAT(s(), c); }, "16", 5, NewDevice::WrongCode},
        {"DesbloquearSAT", [&](const char *c) { return lib.DesbloquearSAT(s(), c); }, "17", 5, NewDevice::WrongCode},
        {"TrocarCodigoDeAtivacao", [&](const char *c) { return lib.TrocarCodigoDeAtivacao(s(), c, 1, "novo", "novo"); },
         "18", 5, NewDevice::WrongCode},
        {"ConsultarUltimaSessaoFiscal", [&](const char *c) { return lib.ConsultarUltimaSessaoFiscal(s(), c); }, "19", 5,
         NewDevice::NotActive},
    };
    // Each command's refusal of the code: by a new device ("not active"),
    // or by an active one given the wrong code.
    const auto code_refusals = [&](bool new_device) {
        std::vector<Step> refusals;
        for (const CodeCheck &c : code_checks) {
            if (new_device && c.new_device == NewDevice::Accepts) continue;
            const bool not_active = new_device && c.new_device == NewDevice::NotActive;
            refusals.push_back({std::string(c.command) + (new_device ? ", not active" : ", wrong code"),
                                [call = c.call, code = new_device ? CODE : WRONG] { return call(code); },
                                std::string(c.family) + (not_active ? "002" : "001"),
                                not_active ? "SAT ainda não ativado" : "Código de ativação inválido", c.field_count});
        }
        return refusals;
    };

    std::vector<Step> steps;
    const auto then = [&steps](std::vector<Step> more) {
        for (Step &step : more) steps.push_back(std::move(step));
    };
    then({
        // A new device.
        {"AtivarSAT, unknown subcommand", [&] { return lib.AtivarSAT(s(), 9, CODE, TAXPAYER, 35); }, "04099",
         "Erro desconhecido na ativacao", 5},
        {"AtivarSAT, bad CNPJ", [&] { return lib.AtivarSAT(s(), 1, CODE, "123", 35); }, "04002",
         "SEFAZ não reconhece este SAT (CNPJ inválido)", 5},
        {"AtivarSAT, empty code", [&] { return lib.AtivarSAT(s(), 1, "", TAXPAYER, 35); }, "04099",
         "Erro desconhecido na ativacao", 5},
        {"AtivarSAT renewal, not active", [&] { return lib.AtivarSAT(s(), 3, CODE, TAXPAYER, 35); }, "04099",
         "Erro desconhecido na ativacao", 5},
    });
    then(code_refusals(true));
    then({
        {"ConfigurarInterfaceDeRede, bad data", [&] { return lib.ConfigurarInterfaceDeRede(s(), CODE, "<config/>"); },
         "12002", "Dados fora do padrão a ser informado", 5},
        {"ConfigurarInterfaceDeRede", [&] { return lib.ConfigurarInterfaceDeRede(s(), CODE, network.c_str()); },
         "12000", "Rede configurada com sucesso", 5},
        {"AtivarSAT", [&] { return lib.AtivarSAT(s(), 1, CODE, TAXPAYER, 35); }, "04000", "Ativado corretamente", 6},

        // Active, before any sale.
        {"AtivarSAT again", [&] { return lib.AtivarSAT(s(), 1, CODE, TAXPAYER, 35); }, "04003", "SAT já ativado", 5},
        {"CancelarUltimaVenda, no sale",
         [&] { return lib.CancelarUltimaVenda(s(), CODE, "CFe1", cancellation("CFe1").c_str()); }, "07002",
         "Cupom inválido", 6},
        {"ConsultarNumeroSessao, no such session", [&] { return lib.ConsultarNumeroSessao(s(), CODE, 424242); },
         "11003", "Sessão não existe", 5},
        {"DesbloquearSAT, not blocked", [&] { return lib.DesbloquearSAT(s(), CODE); }, "17005", "SAT ja desbloqueado",
         5},

    });
    // The wrong activation code.
    then(code_refusals(false));
    then({
        {"TrocarCodigoDeAtivacao, wrong emergency code",
         [&] { return lib.TrocarCodigoDeAtivacao(s(), WRONG, 2, "novo", "novo"); }, "18002",
         "Código de ativação de emergência incorreto", 5},
        {"TrocarCodigoDeAtivacao, unknown option",
         [&] { return lib.TrocarCodigoDeAtivacao(s(), CODE, 3, "novo", "novo"); }, "18099", "Erro desconhecido", 5},
        {"TrocarCodigoDeAtivacao, confirmation differs",
         [&] { return lib.TrocarCodigoDeAtivacao(s(), CODE, 1, "novo", "nova"); }, "18099", "Erro desconhecido", 5},

        // Certificate and association.
        {"ComunicarCertificadoICPBRASIL, no certificate",
         [&] { return lib.ComunicarCertificadoICPBRASIL(s(), CODE, "QUJD"); }, "05003", "Certificado inválido", 5},
        {"AssociarAssinatura, signature not of 256 bytes",
         [&] { return lib.AssociarAssinatura(s(), CODE, cnpjs.c_str(), "QUJD"); }, "13003",
         "Assinatura fora do padrão especificado", 5},
        {"AssociarAssinatura, CNPJ pair malformed",
         [&] { return lib.AssociarAssinatura(s(), CODE, "123", sign_ac.c_str()); }, "13004",
         "Erro de validação do conteúdo", 5},
        {"AssociarAssinatura, another taxpayer",
         [&] {
             return lib.AssociarAssinatura(s(), CODE, (std::string(SOFTWARE_HOUSE) + "99999999000191").c_str(),
                                           sign_ac.c_str());
         },
         "13007", "CNPJ do contribuinte difere daquele constante da parametrização de uso", 5},
        {"AssociarAssinatura", [&] { return lib.AssociarAssinatura(s(), CODE, cnpjs.c_str(), sign_ac.c_str()); },
         "13000", "Assinatura do AC registrada", 5},

        // Documents.
        {"EnviarDadosVenda, bad document", [&] { return sell(CODE, bad_document); }, "06010",
         "Erro de validação do conteúdo", 6, "valor pago"},
        {"EnviarDadosVenda, amount beyond the layout", [&] { return sell(CODE, bad_amount); }, "06010",
         "Erro de validação do conteúdo", 6, "vUnCom"},
        {"EnviarDadosVenda, other signAC", [&] { return sell(CODE, other_signature); }, "06004",
         "Vinculação do AC não confere", 6},
        {"TesteFimAFim, bad document", [&] { return lib.TesteFimAFim(s(), CODE, bad_document.c_str()); }, "09099",
         "Erro desconhecido", 5, "valor pago"},
        {"TesteFimAFim", [&] { return lib.TesteFimAFim(s(), CODE, sale.c_str()); }, "09000", "Emitido com sucesso", 9},
        {"EnviarDadosVenda", [&] { return sell(CODE, sale); }, "06000", "Emitido com sucesso + conteúdo notas", 12},
        {"CancelarUltimaVenda, another key",
         [&] { return lib.CancelarUltimaVenda(s(), CODE, "CFe1", cancellation("CFe1").c_str()); }, "07002",
         "Cupom inválido", 6},
        {"CancelarUltimaVenda, bad document",
         [&] { return lib.CancelarUltimaVenda(s(), CODE, last_key.c_str(), "<CFeCanc/>"); }, "07007",
         "Erro de validação do conteúdo", 6, "infCFe"},
        {"CancelarUltimaVenda",
         [&] { return lib.CancelarUltimaVenda(s(), CODE, last_key.c_str(), cancellation(last_key).c_str()); }, "07000",
         "Cupom cancelado com sucesso + conteúdo CF-e-SAT cancelado", 12},
        {"CancelarUltimaVenda again",
         [&] { return lib.CancelarUltimaVenda(s(), CODE, last_key.c_str(), cancellation(last_key).c_str()); }, "07002",
         "Cupom inválido", 6},

        // Blocked by the taxpayer.
        {"BloquearSAT", [&] { return lib.BloquearSAT(s(), CODE); }, "16000", "Equipamento SAT bloqueado com sucesso",
         5},
        {"BloquearSAT again", [&] { return lib.BloquearSAT(s(), CODE); }, "16002", "Equipamento SAT já está bloqueado",
         5},
        {"EnviarDadosVenda, blocked", [&] { return sell(CODE, sale); }, "06006", "SAT bloqueado pelo contribuinte", 6},
        {"CancelarUltimaVenda, blocked",
         [&] { return lib.CancelarUltimaVenda(s(), CODE, last_key.c_str(), cancellation(last_key).c_str()); }, "07003",
         "SAT bloqueado pelo contribuinte", 6},
        {"TesteFimAFim, blocked", [&] { return lib.TesteFimAFim(s(), CODE, sale.c_str()); }, "09099",
         "Erro desconhecido", 5},
        {"ConsultarStatusOperacional", [&] { return lib.ConsultarStatusOperacional(s(), CODE); }, "10000",
         "Resposta com Sucesso", 28},
        {"DesbloquearSAT", [&] { return lib.DesbloquearSAT(s(), CODE); }, "17000",
         "Equipamento SAT desbloqueado com sucesso", 5},

        // The remaining successes.
        {"ConsultarSAT", [&] { return lib.ConsultarSAT(s()); }, "08000", "SAT em Operação", 5},
        {"AtualizarSoftwareSAT", [&] { return lib.AtualizarSoftwareSAT(s(), CODE); }, "14000",
         "Software atualizado com sucesso", 5},
        {"ExtrairLogs", [&] { return lib.ExtrairLogs(s(), CODE); }, "15000", "Transferência completa", 6},
        {"TrocarCodigoDeAtivacao", [&] { return lib.TrocarCodigoDeAtivacao(s(), CODE, 1, "novo-1", "novo-1"); },
         "18000", "Código de ativação alterado com sucesso", 5},
    });

    for (const Step &step : steps) {
        const int expected_session = session + 1;
        const auto f = fields(step.call());
        char number[16];
        std::snprintf(number, sizeof number, "%06d", expected_session);
        ASSERT_GE(f.size(), 2u) << step.name;
        EXPECT_EQ(f[0], number) << step.name;
        EXPECT_EQ(f[1], step.code) << step.name;
        EXPECT_EQ(f.size(), step.field_count) << step.name;
        // The sale and cancellation put CCCC before the message.
        const bool fiscal = step.code.compare(0, 2, "06") == 0 || step.code.compare(0, 2, "07") == 0;
        if (fiscal && f.size() >= 6) {
            EXPECT_EQ(f[2], "0000") << step.name;
            EXPECT_EQ(f[3], step.text) << step.name;
        } else if (f.size() >= 3) {
            EXPECT_EQ(f[2], step.text) << step.name;
        }
        const std::size_t cod = fiscal ? 4 : 3;
        if (f.size() > cod + 1) {
            if (step.sefaz.empty()) {
                EXPECT_EQ(f[cod], "") << step.name << ": cod";
                EXPECT_EQ(f[cod + 1], "") << step.name << ": mensagemSEFAZ";
            } else {
                EXPECT_EQ(f[cod], "1999") << step.name << ": cod";
                EXPECT_NE(f[cod + 1].find(step.sefaz), std::string::npos) << step.name << ": " << f[cod + 1];
            }
        }
    }
}
