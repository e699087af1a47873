// Form bodies as HTTP clients and browsers write them reach the device
// exactly; bodies of another kind or with a doubtful length are refused.
#include <gtest/gtest.h>

#include "hub_rig.h"

namespace ziduve::test {
namespace {

// Writes HTTP requests by hand and sends them as raw text, because a client library would encode
// the fields and count the lengths itself. Accepted bodies are judged by the document in the
// device's latest request, refused ones by their status, their error text and a device that saw no
// request. Both tests build their requests with the same two helpers and use a fixture that starts
// a hub for each test.
std::string post(const std::string &body, const std::string &headers) {
    // headers must consist of whole lines ending in CRLF, as the Connection line follows directly.
    return "POST /hub/v1/enviardadosvenda HTTP/1.1\r\nHost: hub\r\n" + headers + "Connection: close\r\n\r\n" + body;
}
std::string form_post(const std::string &body) {
    // The length counts the bytes as sent, before decoding: "%2B" counts as three.
    return post(body, "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n");
}

// GoogleTest builds a new fixture object for each test, so the device's request count starts
// afresh; the refusal test relies on that when it expects 0. The client address is set up for
// checkout 1, the one the bodies name.
class HubForms : public ::testing::Test {
protected:
    void SetUp() override { rig.start({.tls = false, .compat_clients = {{"127.0.0.1", 1}}}); }
    HubRig rig;
};

TEST_F(HubForms, BodiesAsClientsSendThemReachTheDeviceExactly) {
    struct Case {
        std::string sender;
        std::string body;
        std::string value;  // dados_venda as the device must get it
    };
    // A plus becomes a space and %XX one byte, decoded once: "%2541" gives "%41", not "A". "%zz"
    // and a % at the end are no escapes and stay. In the raw text the value contains "=" itself,
    // so only the first one may separate name from value.
    const std::vector<Case> cases = {
        {"curl -d, raw text", R"(numero_caixa=1&dados_venda=<CFe versao="0.08"><infCFe>  a b  </infCFe></CFe>)",
         R"(<CFe versao="0.08"><infCFe>  a b  </infCFe></CFe>)"},
        {"curl --data-urlencode", "numero_caixa=1&dados_venda=a%2Bb%20c%26d%3De%25", "a+b c&d=e%"},
        {"Python requests (quote_plus, UTF-8)", "numero_caixa=1&dados_venda=a%C3%A7%C3%A3o+%3D+1%2B1+%26+%22x%22",
         "ação = 1+1 & \"x\""},
        {"satcfe (through requests), a document with line breaks",
         "numero_caixa=1&dados_venda=%3CCFe%3E%0D%0A++%3Cide%2F%3E%0D%0A%3C%2FCFe%3E", "<CFe>\r\n  <ide/>\r\n</CFe>"},
        {"a browser form", "dados_venda=linha+1%0D%0Alinha+2+*-._%7E&numero_caixa=1", "linha 1\r\nlinha 2 *-._~"},
        {"a lone % and a decoded %25 stay as they are", "numero_caixa=1&dados_venda=100%25+%zz+%2541%",
         "100% %zz %41%"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sender);
        RawReply r = raw_exchange("127.0.0.1", rig.compat_url(), form_post(c.body));
        ASSERT_EQ(r.status, 200) << r.text;
        const int session = r.body.value("numero_sessao", -1);
        const std::vector<emu::Request> seen = rig.sat().requests();
        ASSERT_FALSE(seen.empty());
        // The hub serves all the cases, so the device's list keeps growing; the matching session
        // shows that the last entry belongs to this case and not to an earlier one.
        EXPECT_EQ(seen.back().session, session);
        // "(none)" tells a request without a document from one whose document is empty.
        EXPECT_EQ(seen.back().sale_document.value_or("(none)"), c.value);
    }
}

TEST_F(HubForms, RepeatedFieldsOtherTypesAndDoubtfulLengthsAreRefused) {
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    // This body is 28 bytes long, so "28x" below starts with the right number: reading just the
    // leading digits would wrongly accept it.
    const std::string body = "numero_caixa=1&dados_venda=x";
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    struct Case {
        std::string what;
        std::string request;
        int status;
    };
    const std::string multipart = "--b\r\nContent-Disposition: form-data; name=\"numero_caixa\"\r\n\r\n1\r\n--b--\r\n";
    // A type other than the urlencoded form, or none, gives 415; a repeated field or an unclear
    // length gives 400.
    const std::vector<Case> cases = {
        {"a field repeated with the same value", form_post("numero_caixa=1&numero_caixa=1&dados_venda=x"), 400},
        {"a document repeated", form_post("numero_caixa=1&dados_venda=x&dados_venda=x"), 400},
        {"plain text", post(body, "Content-Type: text/plain\r\n" + length), 415},
        {"multipart",
         post(multipart, "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                             std::to_string(multipart.size()) + "\r\n"),
         415},
        {"no type at all", post(body, length), 415},
        {"two different lengths", post(body, form + length + "Content-Length: 3\r\n"), 400},
        {"a length that is no number", post(body, form + "Content-Length: 28x\r\n"), 400},
        {"a length and chunks", post(body, form + length + "Transfer-Encoding: chunked\r\n"), 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RawReply r = raw_exchange("127.0.0.1", rig.compat_url(), c.request);
        EXPECT_EQ(r.status, c.status) << r.text;
        EXPECT_FALSE(r.body.value("erro", "").empty()) << r.text;
    }
    EXPECT_EQ(rig.sat().request_count(), 0u) << "no refused request reached the device";
    // This is the text of std::bad_function_call, thrown when an empty std::function is called; a
    // refusal must not run into one.
    EXPECT_EQ(rig.log().find("bad_function_call"), std::string::npos) << rig.log();
}

}  // namespace
}  // namespace ziduve::test
