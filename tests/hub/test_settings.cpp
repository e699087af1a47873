// Settings the hub refuses to start with: it names the problem, exits 2,
// and never shows a secret.
#include <gtest/gtest.h>

#include <unistd.h>

#include "hub_rig.h"

namespace ziduve::test {
namespace {

// Each test builds its own HubRig, runs the real hub program in the rig's folder and judges it by
// exit status, error output or replies. Two tests walk tables of bad configurations and command
// lines. One starts a working hub first, to have its files, then tightens their permissions and
// runs it again under another user. The last starts a hub that does serve, and checks that one
// request is refused without reaching the device.
TEST(HubSettings, RefusedSettingsNameTheirProblem) {
    HubRig rig;
    // Has the form of a SHA-256 in hex, 64 digits, so the rows using it get past the hash check
    // and fail on the role, certificate or key they are about.
    const std::string hash(64, 'a');
    struct Case {
        std::string what;
        std::string config;  // empty: none
        std::vector<std::string> arguments;
        std::vector<std::string> env;
        std::string message;
    };
    // Each message is a fragment looked for in the error output, mostly the dotted path of the
    // offending key. A row may lack other settings too: the out-of-range checkout gives no
    // activation code, yet the complaint must be about compat.clientes.
    const std::vector<Case> cases = {
        {"nothing to listen on", "", {"--codigo-ativacao", "@codigo-ativacao"}, {}, "nada a escutar"},
        {"the code on the command line",
         "",
         {"--listen", "127.0.0.1:0", "--compat", "127.0.0.1=1", "--codigo-ativacao", "segredo-na-linha"},
         {},
         "@ARQUIVO"},
        {"no activation code at all",
         "",
         {"--listen", "127.0.0.1:0", "--compat", "127.0.0.1=1"},
         {},
         "ZIDUVE_CODIGO_ATIVACAO"},
        {"a misspelt key",
         R"({"compat": {"clientes": {"127.0.0.1": 1}}, "codigo_ativacao_arquvo": "x"})",
         {},
         {},
         "codigo_ativacao_arquvo"},
        {"TLS without tokens",
         R"({"tls": {"certificado": "c", "chave": "k"}, "codigo_ativacao_arquivo": "codigo-ativacao"})",
         {},
         {},
         "tokens"},
        {"a bad token hash",
         R"({"tls": {"certificado": "c", "chave": "k"}, "tokens": {"1": "abc"}})",
         {},
         {},
         "tokens.1"},
        {"a checkout out of range", R"({"compat": {"clientes": {"127.0.0.1": 1000}}})", {}, {}, "compat.clientes"},
        {"a role that does not exist",
         R"({"tls": {"certificado": "c", "chave": "k"}, "tokens": {"1": {"sha256": ")" + hash +
             R"(", "papel": "dono"}}})",
         {},
         {},
         "tokens.1.papel"},
        {"an administrative address that is no client",
         R"({"compat": {"clientes": {"127.0.0.1": 1}, "administracao": ["127.0.0.9"]},
             "codigo_ativacao_arquivo": "codigo-ativacao"})",
         {},
         {},
         "127.0.0.9"},
        {"a host name instead of an address",
         R"({"compat": {"escuta": "localhost:8080", "clientes": {"127.0.0.1": 1}}})",
         {},
         {},
         "compat.escuta"},
        {"compat without clients", R"({"compat": {}, "codigo_ativacao_arquivo": "codigo-ativacao"})", {}, {}, "compat"},
        {"a certificate that is not one",
         R"({"escuta": "127.0.0.1:0", "tls": {"certificado": "codigo-ativacao", "chave": "codigo-ativacao"},
             "tokens": {"1": ")" +
             hash + R"("}, "codigo_ativacao_arquivo": "codigo-ativacao"})",
         {},
         {},
         "certificado"},
        {"a key that is not one",
         R"({"escuta": "127.0.0.1:0", "tls": {"certificado": "hub.crt", "chave": "codigo-ativacao"},
             "tokens": {"1": ")" +
             hash + R"("}, "codigo_ativacao_arquivo": "codigo-ativacao"})",
         {},
         {},
         "tls.chave codigo-ativacao não é uma chave privada PEM válida"},
        {"a key that does not exist",
         R"({"escuta": "127.0.0.1:0", "tls": {"certificado": "hub.crt", "chave": "nao-ha.key"},
             "tokens": {"1": ")" +
             hash + R"("}, "codigo_ativacao_arquivo": "codigo-ativacao"})",
         {},
         {},
         "tls.chave nao-ha.key não existe"},
        {"bad JSON", "{\"compat\": ", {}, {}, "JSON"},
    };
    // Must come before the loop: the two key rows name this certificate and expect a complaint
    // about tls.chave, which they would not get if the certificate itself failed first.
    rig.start({.tls = true, .token_checkouts = {1}});  // makes hub.crt
    rig.stop();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.arguments;
        // Rows without a configuration pass no --config, so they test the command line and
        // environment alone.
        if (!c.config.empty()) {
            write_file(rig.dir() / "hub.json", c.config);
            args.insert(args.begin(), {"--config", "hub.json"});
        }
        ProgramRun run = rig.run_hub(args, c.env);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("segredo-na-linha"), std::string::npos);
        // Some rows give codigo-ativacao, the activation code's own file, as certificate or key. A
        // message that quoted the contents of the bad file would be caught here.
        EXPECT_EQ(run.err.find(HUB_CODE), std::string::npos);
    }
}

// A command line it cannot parse: a value typed in the wrong place may be
// the activation code, so the message names the option and nothing else.
TEST(HubSettings, RefusedCommandLinesNeverRepeatAValue) {
    HubRig rig;
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // The line break ending the first three messages is part of the check: the option's name must
    // be the last thing on its line. For -csegredo-na-linha that means stopping after -c, though
    // the value is glued to it.
    const std::vector<Case> cases = {
        {{"--codigo=segredo-na-linha"}, "opção desconhecida: --codigo\n"},
        {{"--codigo", "segredo-na-linha"}, "opção desconhecida: --codigo\n"},
        {{"-csegredo-na-linha"}, "opção desconhecida: -c\n"},
        {{"segredo-na-linha"}, "argumentos a mais"},
        {{"--novo-token=segredo-na-linha"}, "--novo-token"},
        {{"--listen"}, "falta o valor de --listen"},
        {{"--config", "a.json", "--config", "segredo-na-linha"}, "--config foi dada mais de uma vez"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments.front());
        ProgramRun run = rig.run_hub(c.arguments);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("Use: ziduve-hub --help"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("segredo-na-linha"), std::string::npos) << run.err;
    }
}

// A key the hub's user may not read is said as a permission problem with
// its owner and mode, not as an invalid key: the hub here runs as nobody.
TEST(HubSettings, AnUnreadableKeyIsAPermissionProblem) {
    HubRig rig;
    // This run leaves hub.json, hub.key and the other files that the steps below alter or copy.
    rig.start({.tls = true, .token_checkouts = {1}});
    rig.stop();
    namespace fs = std::filesystem;
    const fs::path writable = rig.dir() / "do-nobody";
    fs::create_directory(writable);
    // Giving a folder to another user takes root, so the test has to run as root; the expected
    // message also names root as the key's owner.
    ASSERT_EQ(::chown(writable.c_str(), 65534, 65534), 0);
    // Mode 0711: nobody can open a file here by name but cannot list the folder.
    fs::permissions(rig.dir(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    // The code and the configuration are made readable to others and the journal gets a writable
    // folder, so that the key is the one obstacle left.
    fs::permissions(rig.dir() / "codigo-ativacao", fs::perms::owner_read | fs::perms::others_read);
    // Mode 0600, the very mode the expected message reports.
    fs::permissions(rig.dir() / "hub.key", fs::perms::owner_read | fs::perms::owner_write);
    // Starts from the rig's own configuration and changes just the journal's path, so the rest is
    // known to work.
    nlohmann::json config = nlohmann::json::parse(read_file((rig.dir() / "hub.json").string()));
    config["diario"]["arquivo"] = (writable / "diario.db").string();
    write_file(rig.dir() / "hub-nobody.json", config.dump());
    fs::permissions(rig.dir() / "hub-nobody.json", fs::perms::owner_read | fs::perms::others_read);
    // The user and groups are switched before the hub starts, so it never holds root's rights to
    // read the key.
    ProgramRun run = run_program(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ZIDUVE_HUB_PATH, "--config", "hub-nobody.json"},
        rig.dir(), {}, "nobody");
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("tls.chave hub.key: o usuário nobody do hub não tem permissão de leitura (dono root, grupo "
                           "root, modo 0600)"),
              std::string::npos)
        << run.err;
    // Cut before its ending to match both inválido and inválida.
    EXPECT_EQ(run.err.find("inválid"), std::string::npos) << run.err;
}

TEST(HubSettings, TheCodeFromTheEnvironmentServesButCannotBeChanged) {
    HubRig rig;
    rig.start_with_arguments({"--listen", "127.0.0.1:0", "--compat", "127.0.0.1=1", "--compat-admin", "127.0.0.1"}, 1,
                             {std::string("ZIDUVE_CODIGO_ATIVACAO=") + HUB_CODE});
    EXPECT_EQ(code_of(rig.call_as(1, "consultarstatusoperacional").retorno()), "10000");
    HubReply change = rig.call_as(1, "trocarcodigodeativacao", {{"novo_codigo_ativacao", "outro-1"}, {"opcao", "1"}});
    EXPECT_EQ(change.status, 403) << change.body;
    // The newest request at the device is still the status query made before the change, so the
    // refused change was not passed on. This relies on the query coming first.
    EXPECT_EQ(rig.sat().requests().back().command, "ConsultarStatusOperacional");
}

}  // namespace
}  // namespace ziduve::test
