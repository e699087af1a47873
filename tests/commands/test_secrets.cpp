// Activation codes never reach the log, at any log level and whatever the
// log's target, while the device receives them unchanged.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "rig.h"
#include "test_constants.h"

using namespace ziduve::test;

namespace {

constexpr const char *SECRET_CODE = "Zq9SecretCodeXy71";
constexpr const char *SECRET_NEW = "Nw4NewSecretCode";
constexpr const char *SECRET_CONFIRMATION = "Cf8ConfirmSecretW";
// The texts searched for in what was logged. Their first and last six characters must stay unlike
// ordinary log text, since expect_no_secret() looks for those parts too.
const std::string SECRETS[] = {SECRET_CODE, SECRET_NEW, SECRET_CONFIRMATION};

// Sends the process's standard output and error to files while it lives.
class CapturedStreams {
public:
    explicit CapturedStreams(const ScratchDir &dir)
        : out_path_(dir.file("stdout.txt")), err_path_(dir.file("stderr.txt")) {
        // What is still buffered belongs to the old streams; flushed after the switch, it would
        // land in the capture files.
        std::fflush(stdout);
        std::fflush(stderr);
        saved_out_ = ::dup(STDOUT_FILENO);
        saved_err_ = ::dup(STDERR_FILENO);
        redirect(out_path_, STDOUT_FILENO);
        redirect(err_path_, STDERR_FILENO);
    }
    ~CapturedStreams() { restore(); }

    void restore() {
        // A second call does nothing, so the destructor may follow an explicit restore() without
        // closing the descriptors twice.
        if (saved_out_ < 0) return;
        // Text still held by stdio has to be written while the descriptors point at the files, or
        // it would go to the restored streams and be missing from out() and err().
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(saved_out_, STDOUT_FILENO);
        ::dup2(saved_err_, STDERR_FILENO);
        ::close(saved_out_);
        ::close(saved_err_);
        saved_out_ = saved_err_ = -1;
    }
    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }

private:
    static void redirect(const std::string &path, int stream) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        ::dup2(fd, stream);
        ::close(fd);
    }

    std::string out_path_, err_path_;
    int saved_out_ = -1, saved_err_ = -1;
};

// Every command once with the secret codes, the refused ones included.
void run_every_command(Library &l, int session) {
    const char *code = SECRET_CODE;
    // Each call takes the next number. The parameter is a copy, so the caller has to step its own.
    l.AtivarSAT(session++, 1, code, ziduve::test::TAXPAYER_CNPJ, 35);
    l.EnviarDadosVenda(session++, code, "<CFe><infCFe><entrega><nro>1</nro></entrega></infCFe></CFe>");
    l.CancelarUltimaVenda(session++, code, "CFe1", "<CFeCanc/>");
    l.TesteFimAFim(session++, code, "<CFe/>");
    l.ConsultarStatusOperacional(session++, code);
    l.ConsultarSAT(session++);
    l.ConfigurarInterfaceDeRede(session++, code, "<config><tipoLan>DHCP</tipoLan></config>");
    l.ConsultarNumeroSessao(session++, code, 1);
    l.ConsultarUltimaSessaoFiscal(session++, code);
    l.AssociarAssinatura(session++, code, "1671611400017211222333000181", "c2lnbmF0dXJl");
    l.AtualizarSoftwareSAT(session++, code);
    l.ExtrairLogs(session++, code);
    l.BloquearSAT(session++, code);
    l.DesbloquearSAT(session++, code);
    l.TrocarCodigoDeAtivacao(session++, code, 1, SECRET_NEW, SECRET_CONFIRMATION);
    l.ComunicarCertificadoICPBRASIL(session++, code, "TWFu");
    // The last two calls pass a null argument but still carry secrets, so the refusal path is
    // tried as well. They do not reach the device, which is why COMMANDS_SENT is 16 for 18 calls.
    l.TrocarCodigoDeAtivacao(session++, nullptr, 1, SECRET_NEW, SECRET_CONFIRMATION);
    l.AtivarSAT(session++, 1, code, nullptr, 35);
}

constexpr std::size_t COMMANDS_SENT = 16;

// A secret needs at least six characters, or the last substr() would throw. For Zq9SecretCodeXy71
// the searches are for the whole text, Zq9Sec and deXy71.
void expect_no_secret(const std::string &text, const char *where) {
    for (const std::string &secret : SECRETS) {
        // Neither the whole code nor a leading or trailing part of it.
        for (const std::string &part : {secret, secret.substr(0, 6), secret.substr(secret.size() - 6)})
            EXPECT_EQ(text.find(part), std::string::npos) << where << " shows " << part;
    }
}

}  // namespace

TEST(Secrets, ActivationCodesNeverReachTheLog) {
    Rig rig({.activation_code = SECRET_CODE});
    // Declared after the rig, so it is destroyed first, and an early return still puts the streams
    // back while the rig exists.
    CapturedStreams streams(rig.dir());

    struct Pass {
        int level;
        std::string target;  // empty: the log file
    };
    const Pass passes[] = {{1, ""}, {2, ""}, {1, "stdout"}, {2, "stdout"}, {1, "stderr"}, {2, "stderr"}};
    int session = 100;
    for (const Pass &p : passes) {
        rig.set_log(p.level, p.target);
        run_every_command(rig.lib(), session);
        // A pass uses 18 numbers, 100 to 117 in the first, so steps of 100 keep the passes apart.
        session += 100;
    }
    // Completes the captures before they are read, and lets the test's own failure messages, which
    // quote the secrets, go to the real output.
    streams.restore();

    const std::string log = rig.log_text(), out = streams.out(), err = streams.err();
    const std::pair<const char *, const std::string &> targets[] = {
        {"the log file", log}, {"standard output", out}, {"standard error", err}};
    for (const auto &[where, text] : targets) {
        SCOPED_TRACE(where);
        // The target took the lines meant for it, whole documents included.
        EXPECT_NE(text.find("TrocarCodigoDeAtivacaoSAT:"), std::string::npos);
        EXPECT_NE(text.find("dadosVenda=<CFe>"), std::string::npos);
        EXPECT_NE(text.find("mensagem recebida ("), std::string::npos);
        expect_no_secret(text, where);
    }

    // The device got every code as the caller wrote it.
    const std::vector<ziduve::emu::Request> requests = rig.sat().requests();
    // 16 commands in 6 passes make 96 requests. A refused call that got through, or a command held
    // back, would change the count.
    ASSERT_EQ(requests.size(), COMMANDS_SENT * std::size(passes));
    for (const ziduve::emu::Request &r : requests) {
        SCOPED_TRACE(r.text);
        if (r.command == "ConsultarSAT") continue;
        ASSERT_FALSE(r.args.empty());
        // AtivarSAT sends its 1 ahead of the code, so there the code is the second argument.
        const std::string &code = r.command == "AtivarSAT" ? r.args.at(1) : r.args.at(0);
        EXPECT_EQ(code, SECRET_CODE);
        if (r.command == "TrocarCodigoDeAtivacaoSAT") {
            ASSERT_EQ(r.args.size(), 4u);
            EXPECT_EQ(r.args[2], SECRET_NEW);
            EXPECT_EQ(r.args[3], SECRET_CONFIRMATION);
        }
    }
}
