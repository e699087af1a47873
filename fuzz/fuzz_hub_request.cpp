// The hub's request path as a client's bytes reach it: request line,
// headers, body, form decoding, authentication (token or address), role,
// method and field checks, up to the typed call, which a stand-in for the
// device line answers. Checks that every call that gets through is one the
// caller may make, with every field of its method checked, and that every
// answer is an HTTP response with a JSON body.
//
// Input: one byte (bit 0: the TLS listener's rules, with tokens, else the
// compatibility listener's), then the bytes of up to eight requests on one
// connection.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "activation_code.h"
#include "fuzz_check.h"
#include "journal.h"
#include "listener.h"
#include "request.h"
#include "server.h"

namespace hub = ziduve::hub;

namespace {

// A connection whose client sent exactly the input.
class InputStream : public httplib::Stream {
public:
    InputStream(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool is_readable() const override { return position_ < size_; }
    bool is_writable() const override { return true; }
    ssize_t read(char *ptr, size_t size) override {
        const std::size_t n = std::min(size, size_ - position_);
        std::memcpy(ptr, data_ + position_, n);
        position_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char *ptr, size_t size) override {
        written.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        ip = "127.0.0.1";
        port = 40000;
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
        ip = "127.0.0.1";
        port = 8080;
    }
    socket_t socket() const override { return INVALID_SOCKET; }
    bool exhausted() const { return position_ >= size_; }

    std::string written;

private:
    const uint8_t *data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

// The hub's parts, made once: a journal and a code file in a scratch folder.
struct Hub {
    hub::Settings settings;
    std::unique_ptr<hub::ActivationCode> code;
    std::unique_ptr<hub::Journal> journal;
    std::unique_ptr<hub::RequestStep> step;
    hub::Router routers[2];  // TLS, compatibility

    Hub() {
        const std::filesystem::path &dir = fuzz::scratch_folder();
        std::ofstream(dir / "codigo") << "12345678\n";
        hub::TlsSettings tls;
        tls.tokens[1] = {hub::hash_token("token-venda"), hub::Role::Venda};
        tls.tokens[2] = {hub::hash_token("token-admin"), hub::Role::Administracao};
        tls.tokens[3] = {hub::hash_token("token-monitor"), hub::Role::Monitor};
        settings.tls = tls;
        hub::CompatSettings compat;
        compat.clients["127.0.0.1"] = 4;
        compat.administrative.insert("127.0.0.1");
        settings.compat = compat;
        code = std::make_unique<hub::ActivationCode>((dir / "codigo").string(), "ZIDUVE_CODIGO_ATIVACAO");
        journal = std::make_unique<hub::Journal>((dir / "diario.db").string(), hub::JournalLimits{});
        // A session of checkout 1, for consultarnumerosessao.
        journal->finish(journal->begin(1, 123456, "consultarsat", "{}"), "123456|08000|SAT em Operação||", "08000");
        step = std::make_unique<hub::RequestStep>(settings, *journal, *code);
        for (int i = 0; i < 2; ++i)
            hub::add_routes(routers[i], i == 0 ? hub::ListenerKind::Tls : hub::ListenerKind::Compat, *step,
                            [](hub::Call call) { return answer(call); });
    }

    static hub::Answer answer(const hub::Call &call) {
        FUZZ_CHECK(call.method != nullptr);
        FUZZ_CHECK(hub::role_allows(call.role, *call.method));
        FUZZ_CHECK(call.checkout >= 0 && call.checkout <= hub::MAX_CHECKOUT);
        for (const hub::FieldRule &rule : call.method->fields) {
            const hub::FieldValue *value = call.fields.find(rule.name);
            FUZZ_CHECK(value != nullptr);
            FUZZ_CHECK(!hub::check_field(rule, value->text));
            if (rule.kind == hub::FieldKind::Integer)
                FUZZ_CHECK(value->number >= rule.low && value->number <= rule.high);
        }
        return {200, {{"funcao", std::string(call.method->name)}, {"retorno", "1|08000|ok||"}}};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static Hub *hub_parts = new Hub;  // never destroyed: the scratch folder goes at exit
    if (size < 1) return 0;
    hub::Router &router = hub_parts->routers[(data[0] & 1) ? 0 : 1];
    InputStream stream(data + 1, size - 1);
    for (int request = 0; request < 8 && !stream.exhausted(); ++request) {
        const std::size_t before = stream.written.size();
        bool closed = false;
        const bool served = router.process_request(stream, request == 7, closed, nullptr);
        bool closing = false;
        if (stream.written.size() > before) {
            std::string answer = stream.written.substr(before);
            // "Expect: 100-continue" gets an interim answer first.
            constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
            while (answer.rfind(CONTINUE, 0) == 0) answer.erase(0, CONTINUE.size());
            FUZZ_CHECK(answer.rfind("HTTP/1.1 ", 0) == 0);
            const std::size_t end = answer.find("\r\n\r\n");
            FUZZ_CHECK(end != std::string::npos);
            // A HEAD request's answer has no body.
            const std::string body = answer.substr(end + 4);
            FUZZ_CHECK(body.empty() || nlohmann::json::parse(body, nullptr, false).is_object());
            closing = answer.substr(0, end).find("\r\nConnection: close") != std::string::npos;
        }
        if (!served || closed || closing) break;
    }
    return 0;
}
