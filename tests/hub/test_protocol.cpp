// The hub protocol method by method, through the quick-start command line
// (plain HTTP, one configured client address), and its request errors.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "hub_rig.h"

namespace ziduve::test {
namespace {

class HubProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port. The address is also listed under --compat-admin
        // because the method table below includes calls such as bloquearsat, which a plain
        // compatibility address may not make.
        rig.start_with_arguments({"--listen", "127.0.0.1:0", "--codigo-ativacao", "@codigo-ativacao", "--compat",
                                  "127.0.0.1=1", "--compat-admin", "127.0.0.1"});
    }
    HubReply call(const std::string &method, httplib::Params fields = {}) { return rig.call_as(1, method, fields); }

    HubRig rig;
};

// What the device received for the reply's session.
emu::Request device_request_for(emu::Emulator &sat, int session) {
    // The first request with this session wins. When none matches, ADD_FAILURE marks the test
    // failed but lets it go on, and the empty request returned then fails the caller's comparisons
    // as well.
    for (const emu::Request &r : sat.requests())
        if (r.session == session) return r;
    ADD_FAILURE() << "the device never saw session " << session;
    return {};
}

// The sale comes first because the cancellation in the table needs the key of a sale the device
// really issued. The checks after the loop depend on call order too: each one looks back at what
// was called before it.
TEST_F(HubProtocol, EveryMethodReachesTheDeviceWithTheHubsCodeAndSession) {
    const std::string sale = sale_document();
    HubReply sold = call("enviardadosvenda", {{"dados_venda", sale}});
    ASSERT_EQ(sold.status, 200) << sold.body;
    ASSERT_EQ(code_of(sold.retorno()), "06000") << sold.retorno();
    const std::string key = split_fields(sold.retorno()).at(8);  // chaveConsulta: "CFe" + 44 digits
    std::string cancellation = read_file(ZIDUVE_EXAMPLES_DIR "/cfe-cancelamento.xml");
    // The 8 is the length of chCanc=" so the position lands on the first character of the value.
    // The next quote then bounds the part to replace, which leaves the rest of the example
    // document as it was.
    const std::size_t attribute = cancellation.find("chCanc=\"") + 8;
    cancellation.replace(attribute, cancellation.find('"', attribute) - attribute, key);

    struct Case {
        std::string method;
        httplib::Params fields;
        std::string command;                   // on the wire
        std::string family;                    // first two digits of the result code
        std::vector<std::string> device_args;  // what follows the command on the wire
    };
    const std::string network =
        "<?xml version=\"1.0\"?><config><tipoInter>ETHE</tipoInter><tipoLan>DHCP</tipoLan></config>";
    // The expected arguments are the whole list in wire order. Most commands start with the
    // activation code, but ConsultarSAT carries none and AtivarSAT puts the certificate type
    // before it. The checkout never sends the code in these fields, so its presence shows that the
    // hub added it. The cancellation stands near the top so that the sale above is still the last
    // one.
    const std::vector<Case> cases = {
        {"consultarsat", {}, "ConsultarSAT", "08", {}},
        {"consultarstatusoperacional", {}, "ConsultarStatusOperacional", "10", {HUB_CODE}},
        {"cancelarultimavenda",
         {{"chave_cfe", key}, {"dados_cancelamento", cancellation}},
         "CancelarUltimaVenda",
         "07",
         {HUB_CODE, key, cancellation}},
        {"testefimafim", {{"dados_venda", sale}}, "TesteFimAFim", "09", {HUB_CODE, sale}},
        {"configurarinterfacederede",
         {{"configuracao", network}},
         "ConfigurarInterfaceDeRede",
         "12",
         {HUB_CODE, network}},
        {"associarassinatura",
         {{"sequencia_cnpj", "1671611400017211222333000181"}, {"assinatura_ac", "c2lnbkFD"}},
         "AssociarAssinatura",
         "13",
         {HUB_CODE, "1671611400017211222333000181", "c2lnbkFD"}},
        {"atualizarsoftwaresat", {}, "AtualizarSoftwareSAT", "14", {HUB_CODE}},
        {"extrairlogs", {}, "ExtrairLogs", "15", {HUB_CODE}},
        {"bloquearsat", {}, "BloquearSAT", "16", {HUB_CODE}},
        {"desbloquearsat", {}, "DesbloquearSAT", "17", {HUB_CODE}},
        {"ativarsat",
         {{"tipo_certificado", "1"}, {"cnpj", TAXPAYER_CNPJ}, {"codigo_uf", "35"}},
         "AtivarSAT",
         "04",
         {"1", HUB_CODE, TAXPAYER_CNPJ, "35"}},
        {"comunicarcertificadoicpbrasil",
         {{"certificado", "Q0VSVA=="}},
         "ComunicarCertificadoICPBRASIL",
         "05",
         {HUB_CODE, "Q0VSVA=="}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        // Every pass uses a session of its own, and that session links the three views of the call
        // compared here: the hub's JSON, the reply text and the request the device saw.
        HubReply r = call(c.method, c.fields);
        ASSERT_EQ(r.status, 200) << r.body;
        // The defaults "" and -1 match no expected value, so a missing member fails the comparison
        // instead of throwing.
        EXPECT_EQ(r.body.value("funcao", ""), c.method);
        EXPECT_EQ(r.body.value("numero_caixa", -1), 1);
        const std::vector<std::string> f = split_fields(r.retorno());
        // This has to be fatal, since f[0] and f[1] are read next.
        ASSERT_GE(f.size(), 2u) << r.retorno();
        // Compared as numbers, because the text may be padded with zeros: "000123" and session 123
        // are the same.
        EXPECT_EQ(std::stoi(f[0]), r.session()) << "the reply is for the hub's session";
        // Only the family is compared, so 07000 and any other 07 code both pass. The point is that
        // the right command answered, not that the device agreed to it.
        EXPECT_EQ(f[1].substr(0, 2), c.family) << r.retorno();
        const emu::Request seen = device_request_for(rig.sat(), r.session());
        EXPECT_EQ(seen.command, c.command);
        // Comparing whole vectors also catches an argument that was added, dropped, reordered or
        // re-encoded on the way, such as a changed quote in the network XML.
        EXPECT_EQ(seen.args, c.device_args);
    }

    // The stored reply of one of this checkout's sessions, and the last fiscal session.
    HubReply stored = call("consultarnumerosessao", {{"numero_sessao", std::to_string(sold.session())}});
    ASSERT_EQ(stored.status, 200) << stored.body;
    // The first field must be the session of the sale, not that of the query, which shows that the
    // stored reply came back unchanged in that respect.
    EXPECT_EQ(split_fields(stored.retorno()).at(0), split_fields(sold.retorno()).at(0));
    EXPECT_EQ(code_of(stored.retorno()), "06000");
    HubReply fiscal = call("consultarultimasessaofiscal");
    ASSERT_EQ(fiscal.status, 200) << fiscal.body;
    // The code itself is left open; it only has to be there. The next check, by session, shows
    // that the question went to the device.
    EXPECT_FALSE(code_of(fiscal.retorno()).empty()) << fiscal.retorno();
    EXPECT_EQ(device_request_for(rig.sat(), fiscal.session()).command, "ConsultarUltimaSessaoFiscal");

    // The last reply of the checkout is the one just given.
    HubReply last = call("ultimaresposta");
    ASSERT_EQ(last.status, 200) << last.body;
    // Same text and same session as the call before: ultimaresposta repeats an answer and takes no
    // new session for itself. The metodo member names the original method, not ultimaresposta.
    EXPECT_EQ(last.retorno(), fiscal.retorno());
    EXPECT_EQ(last.session(), fiscal.session());
    EXPECT_EQ(last.body.value("metodo", ""), "consultarultimasessaofiscal");

    // One log line per call, with no argument in it.
    const std::string log = rig.log();
    EXPECT_NE(log.find("caixa=1 metodo=enviardadosvenda sessao=" + std::to_string(sold.session()) + " codigo=06000"),
              std::string::npos)
        << log;
    // Both values really passed through the hub above, the code in nearly every command and the
    // CNPJ in ativarsat, so their absence from the log means something.
    EXPECT_EQ(log.find(HUB_CODE), std::string::npos);
    EXPECT_EQ(log.find(TAXPAYER_CNPJ), std::string::npos);
}

TEST_F(HubProtocol, RequestErrorsAnswerJsonWithTheirStatus) {
    // Bodies are written already encoded, not as parameters, so that a case can repeat a field,
    // leave it out or send an escaped character exactly as intended.
    struct Case {
        std::string path;
        std::string body;
        int status;
        httplib::Headers headers{};
    };
    // This makes 3145728 + 131072 = 3276800 characters. The letter needs no percent encoding, so
    // the size on the wire is the same.
    const std::string too_large(3 * 1048576 + 128 * 1024, 'a');
    // Each row breaks one kind of rule: unknown path, missing, repeated or malformed field, value
    // out of range, body too large, or a checkout the address does not own. For ranges, session
    // 1000000 is one past the largest six-digit number. %7C decodes to the bar that separates
    // fields in the device's texts, so it may not appear inside a value. Option 2 is sent without
    // the codigo_emergencia that goes with it.
    const std::vector<Case> cases = {
        {"/hub/v1/naoexiste", "numero_caixa=1", 404},
        {"/outro/caminho", "numero_caixa=1", 404},
        {"/hub/v1/consultarsat", "", 400},                               // no numero_caixa
        {"/hub/v1/consultarsat", "numero_caixa=1&numero_caixa=2", 400},  // twice
        {"/hub/v1/consultarsat", "numero_caixa=1000", 400},
        {"/hub/v1/consultarsat", "numero_caixa=um", 400},
        {"/hub/v1/enviardadosvenda", "numero_caixa=1", 400},                                      // no dados_venda
        {"/hub/v1/ativarsat", "numero_caixa=1&tipo_certificado=1&cnpj=1%7C2&codigo_uf=35", 400},  // "|"
        {"/hub/v1/ativarsat", "numero_caixa=1&tipo_certificado=x&cnpj=1&codigo_uf=35", 400},
        {"/hub/v1/trocarcodigodeativacao", "numero_caixa=1&novo_codigo_ativacao=novo-1&opcao=2", 400},
        {"/hub/v1/trocarcodigodeativacao", "numero_caixa=1&novo_codigo_ativacao=&opcao=1", 400},
        {"/hub/v1/trocarcodigodeativacao", "numero_caixa=1&novo_codigo_ativacao=novo-1&opcao=02", 400},
        {"/hub/v1/consultarnumerosessao", "numero_caixa=1&numero_sessao=1000000", 400},
        {"/hub/v1/enviardadosvenda", "numero_caixa=1&dados_venda=" + too_large, 413},
        // A header given twice differently, as a field twice.
        {"/hub/v1/enviardadosvenda",
         "numero_caixa=1&dados_venda=x",
         400,
         {{"Idempotency-Key", "venda-1"}, {"Idempotency-Key", "venda-2"}}},
        {"/hub/v1/consultarsat", "numero_caixa=2", 403},  // this address is checkout 1
    };
    auto client = rig.compat_client();
    const std::size_t before = rig.sat().request_count();
    for (const Case &c : cases) {
        // The body is cut to 80 characters so that the oversized case does not flood the test
        // output.
        SCOPED_TRACE(c.path + " " + c.body.substr(0, 80));
        httplib::Result r = client->Post(c.path.c_str(), c.headers, c.body, "application/x-www-form-urlencoded");
        // A result without a response means the connection failed, so even the oversized body has
        // to get a proper answer and not just a closed connection.
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, c.status) << r->body;
        // rfind from position 0 is a prefix test, which leaves room for a charset after the type.
        EXPECT_EQ(r->get_header_value("Content-Type").rfind("application/json", 0), 0u);
        // With exceptions turned off, invalid JSON gives a discarded value that is not an object,
        // and the next assertion then prints the body.
        nlohmann::json body = nlohmann::json::parse(r->body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << r->body;
        EXPECT_FALSE(body.value("erro", "").empty()) << r->body;
    }
    httplib::Result get = client->Get("/hub/v1/consultarsat");
    ASSERT_TRUE(get);
    EXPECT_GE(get->status, 400);
    EXPECT_TRUE(nlohmann::json::parse(get->body, nullptr, false).contains("erro")) << get->body;
    EXPECT_EQ(rig.sat().request_count(), before) << "no refused request reached the device";
}

TEST_F(HubProtocol, OnlyTheCheckoutsOwnSessionsAndTheJournalWhenTheDeviceForgot) {
    HubReply sale = call("enviardadosvenda", {{"dados_venda", sale_document()}});
    ASSERT_EQ(code_of(sale.retorno()), "06000") << sale.body;

    // Sessions the hub never gave to this checkout are not its to ask about.
    HubReply foreign = call("consultarnumerosessao", {{"numero_sessao", std::to_string(sale.session() % 999999 + 1)}});
    // The session asked for is the next one in the range 1 to 999999: 123 gives 124, and 999999
    // wraps round to 1. This checkout has made a single call, so that number cannot be its own.
    EXPECT_EQ(foreign.status, 403) << foreign.body;

    // The device has lost its history (as after a replacement): the journal answers.
    rig.sat().script(emu::Behaviour::verbatim_own_session("000000|11003|Sessão não existe|||"));
    HubReply stored = call("consultarnumerosessao", {{"numero_sessao", std::to_string(sale.session())}});
    ASSERT_EQ(stored.status, 200) << stored.body;
    // The device has just said that it does not know the session, so the identical text can only
    // come from the hub's own record, and origem says so.
    EXPECT_EQ(stored.retorno(), sale.retorno());
    EXPECT_EQ(stored.body.value("origem", ""), "diario");
}

// This test builds its own rig because it stops and restarts the hub in the same directory; only
// what was written to disk can survive that.
TEST(HubActivationCode, AChangeIsKeptInTheHubsFileAndUsedFromThenOn) {
    HubRig rig;
    rig.start({.tls = false, .compat_clients = {{"127.0.0.1", 7}}, .compat_admin = {"127.0.0.1"}});
    HubReply changed = rig.call_as(7, "trocarcodigodeativacao",
                                   {{"novo_codigo_ativacao", "novo-codigo-2"}, {"opcao", "1"}});
    ASSERT_EQ(changed.status, 200) << changed.body;
    ASSERT_EQ(code_of(changed.retorno()), "18000") << changed.retorno();
    EXPECT_EQ(read_file(rig.dir() / "codigo-ativacao"), "novo-codigo-2\n");
    struct stat info {};
    ASSERT_EQ(::stat((rig.dir() / "codigo-ativacao").c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: the rewritten file must be
    // readable and writable by its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(code_of(rig.call_as(7, "consultarstatusoperacional").retorno()), "10000");

    // After a restart, and with the emergency code (option 2) back to the first one.
    ASSERT_EQ(rig.stop(), 0);
    // The settings are the same as at first and mention no new code, so the status call that
    // follows depends on the hub reading it back from its file.
    rig.start({.tls = false, .compat_clients = {{"127.0.0.1", 7}}, .compat_admin = {"127.0.0.1"}});
    EXPECT_EQ(code_of(rig.call_as(7, "consultarstatusoperacional").retorno()), "10000");
    HubReply back = rig.call_as(
        7, "trocarcodigodeativacao",
        {{"novo_codigo_ativacao", HUB_CODE}, {"opcao", "2"}, {"codigo_emergencia", EMERGENCY_CODE}});
    ASSERT_EQ(code_of(back.retorno()), "18000") << back.body;
    // With option 2 the emergency code takes the place of the activation code as first argument.
    // This must be read before the next call, which adds a request of its own at the back.
    EXPECT_EQ(rig.sat().requests().back().args.at(0), EMERGENCY_CODE);
    EXPECT_EQ(code_of(rig.call_as(7, "consultarstatusoperacional").retorno()), "10000");

    // A refused change leaves the hub's code alone.
    HubReply refused = rig.call_as(7, "trocarcodigodeativacao",
                                   {{"novo_codigo_ativacao", "x-3"}, {"opcao", "2"}, {"codigo_emergencia", "errado"}});
    EXPECT_NE(code_of(refused.retorno()), "18000");
    // The file must still hold the code restored by the previous change, with its newline, and the
    // status call then shows that the running hub kept it too.
    EXPECT_EQ(read_file(rig.dir() / "codigo-ativacao"), std::string(HUB_CODE) + "\n");
    EXPECT_EQ(code_of(rig.call_as(7, "consultarstatusoperacional").retorno()), "10000");
}

}  // namespace
}  // namespace ziduve::test
