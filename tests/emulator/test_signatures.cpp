// The device's keys and signatures, checked with the standard tools: the
// certificate request with openssl req, the CF-e signatures with xmlsec1,
// the QR code signature with openssl dgst; the certificate communicated
// by the taxpayer replaces the self-signed one.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "device_fixture.h"
#include "scratch_dir.h"

using namespace sat_test;

namespace {

// Runs a command line of the standard tools (all paths are ours, in the
// scratch folder); its output goes to `log`. Returns its exit status.
int run(const std::string &command, const std::string &log) {
    const int status = std::system((command + " >" + log + " 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string between(const std::string &text, const std::string &open, const std::string &close) {
    const auto a = text.find(open);
    if (a == std::string::npos) return {};
    const auto b = text.find(close, a + open.size());
    return b == std::string::npos ? std::string() : text.substr(a + open.size(), b - a - open.size());
}

std::string replaced(std::string text, const std::string &from, const std::string &to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The device activated through its line; returns the certificate request.
std::string activate(LineClient &client) {
    const auto reply = split_fields(
        client.exchange(std::string("000001|AtivarSAT|1|") + CODE + "|" + TAXPAYER + "|35"));
    EXPECT_EQ(reply.size(), 6u);
    EXPECT_EQ(reply.at(1), "04000");
    return base64_decode(reply.at(5)).value_or("");
}

}  // namespace

TEST_F(NewSat, RequestAndIssuedDocumentsVerifyWithStandardTools) {
    ScratchDir dir;
    const std::string csr = dir.write("csr.pem", activate(client));
    ASSERT_EQ(run("openssl req -in " + csr + " -noout -verify -subject -nameopt sep_comma_plus", dir.file("req.txt")),
              0)
        << read_file(dir.file("req.txt"));
    const std::string subject = read_file(dir.file("req.txt"));
    EXPECT_NE(subject.find(TAXPAYER), std::string::npos) << subject;
    EXPECT_NE(subject.find(std::string("serialNumber=") + SERIAL), std::string::npos) << subject;
    const std::string key = dir.file("pub.pem");
    ASSERT_EQ(run("openssl req -in " + csr + " -noout -pubkey -out " + key, dir.file("pub.txt")), 0);

    const std::string document = example("cfe-venda.xml");
    const SaleReply sale = decode_sale(ask(sale_request(2, CODE, document)));
    ASSERT_EQ(sale.tail.size(), 6u);
    const std::string verify = "xmlsec1 --verify --id-attr:Id infCFe --pubkey-pem " + key + " ";
    EXPECT_EQ(run(verify + dir.write("sale.xml", sale.xml), dir.file("v1.txt")), 0) << read_file(dir.file("v1.txt"));
    const std::string forged = replaced(sale.xml, "<vCFe>75.00</vCFe>", "<vCFe>7.50</vCFe>");
    EXPECT_NE(run(verify + dir.write("forged.xml", forged), dir.file("v2.txt")), 0) << "a changed CF-e must not verify";

    // The QR code signs key|timestamp|total|buyer|signAC.
    const std::string sign_ac = between(document, "<signAC>", "</signAC>");
    const std::string qr_data = sale.tail[2].substr(3) + "|" + sale.tail[1] + "|" + sale.tail[3] + "|" + sale.tail[4] +
                                "|" + sign_ac;
    const auto qr_signature = base64_decode(sale.tail[5]);
    ASSERT_TRUE(qr_signature);
    EXPECT_EQ(qr_signature->size(), 256u);
    EXPECT_EQ(run("openssl dgst -sha256 -verify " + key + " -signature " + dir.write("qr.sig", *qr_signature) + " " +
                      dir.write("qr.txt", qr_data),
                  dir.file("qr.log")),
              0)
        << read_file(dir.file("qr.log"));

    // The sale's own elements come back as sent, whitespace and all.
    for (const char *group : {"emit", "dest"}) {
        const std::string sent = "<" + std::string(group) + ">" +
                                 between(document, std::string("<") + group + ">", std::string("</") + group + ">");
        EXPECT_NE(sale.xml.find(sent), std::string::npos) << group;
    }

    const std::string cancel_xml = replaced(example("cfe-cancelamento.xml"),
                                            "CFe35261211222333000181599000040190000014829139", sale.tail[2]);
    const auto canceled = split_fields(
        ask("000003|CancelarUltimaVenda|" + std::string(CODE) + "|" + sale.tail[2] + "|" + cancel_xml));
    ASSERT_EQ(canceled.size(), 12u);
    ASSERT_EQ(canceled[1], "07000");
    EXPECT_EQ(run(verify + dir.write("cancel.xml", base64_decode(canceled[6]).value_or("")), dir.file("v3.txt")), 0)
        << read_file(dir.file("v3.txt"));
}

TEST_F(NewSat, CommunicatedCertificateMustCarryTheDevicesKey) {
    ScratchDir dir;
    const std::string csr = dir.write("csr.pem", activate(client));
    // A small certification authority of the test's own (an EC key: quick
    // to make) issues the device's certificate from its request.
    const std::string ca = dir.file("ca.pem"), ca_key = dir.file("ca.key"), issued = dir.file("device.pem");
    ASSERT_EQ(run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=AC-teste -days 2"
                  " -keyout " +
                      ca_key + " -out " + ca,
                  dir.file("ca.log")),
              0)
        << read_file(dir.file("ca.log"));
    ASSERT_EQ(run("openssl x509 -req -in " + csr + " -CA " + ca + " -CAkey " + ca_key +
                      " -set_serial 7 -days 30 -out " + issued,
                  dir.file("x509.log")),
              0)
        << read_file(dir.file("x509.log"));
    ASSERT_EQ(run("openssl x509 -in " + issued + " -outform DER | openssl base64 -A -out " + dir.file("device.b64"),
                  dir.file("der.log")),
              0);
    const std::string pem = read_file(issued), der_base64 = read_file(dir.file("device.b64"));

    const auto send = [&](int session, const std::string &certificate) {
        char head[64];
        std::snprintf(head, sizeof head, "%06d|ComunicarCertificadoICPBRASIL|", session);
        return ask(head + std::string(CODE) + "|" + certificate);
    };
    const struct {
        const char *name;
        std::string certificate;
        std::string reply;
    } cases[] = {
        {"another key's certificate", read_file(ca), "000010|05003|Certificado inválido||"},
        {"no certificate", "QUJD", "000011|05003|Certificado inválido||"},
        {"PEM cut short", pem.substr(0, pem.size() / 2), "000012|05003|Certificado inválido||"},
        {"PEM", pem, "000013|05000|Certificado transmitido com sucesso||"},
        {"Base64 of DER", der_base64, "000014|05000|Certificado transmitido com sucesso||"},
    };
    int session = 10;
    for (const auto &c : cases) EXPECT_EQ(send(session++, c.certificate), c.reply) << c.name;

    // Documents are signed with it now: the chain verifies up to the authority.
    const SaleReply sale = decode_sale(ask(sale_request(20, CODE, example("cfe-venda.xml"))));
    EXPECT_EQ(between(sale.xml, "<X509Certificate>", "</X509Certificate>"), der_base64);
    EXPECT_EQ(run("xmlsec1 --verify --id-attr:Id infCFe --trusted-pem " + ca + " " + dir.write("sale.xml", sale.xml),
                  dir.file("v.txt")),
              0)
        << read_file(dir.file("v.txt"));
}
