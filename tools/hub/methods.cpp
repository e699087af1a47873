#include "methods.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <stdexcept>

#include "activation_code.h"
#include "device_line.h"
#include "export_calls.h"
#include "journal.h"
#include "reply_fields.h"

namespace ziduve::hub {

std::string_view role_name(Role role) {
    switch (role) {
    case Role::Venda: return "venda";
    case Role::Administracao: return "administracao";
    case Role::Monitor: return "monitor";
    }
    return "?";
}

namespace {

// ---- Hooks ----------------------------------------------------------------

// consultarnumerosessao: a checkout may ask only for its own sessions, since
// another's reply is not its to see.
std::optional<Refusal> own_session_only(Call &call, const FormFields &, Journal &journal, const ActivationCode &) {
    const int asked = call.fields.integer("numero_sessao");
    std::optional<JournalEntry> owner = journal.by_session(asked);
    if (!owner || owner->checkout != call.checkout)
        return Refusal{403, "a sessão " + std::to_string(asked) + " não é deste caixa"};
    return std::nullopt;
}

// consultarnumerosessao: the device answers with the stored reply, which
// begins with the session asked for; anything else means it no longer has
// it, and the journal's copy answers.
void stored_reply_from_journal(const Call &call, CallResult &result, Journal &journal, ActivationCode &) {
    const int asked = call.fields.integer("numero_sessao");
    if (tools::reply_session(result.reply) == asked) return;
    std::optional<JournalEntry> stored = journal.by_session(asked);
    // The journal's reply is the session's only when that session answered
    // (not an earlier attempt that the device found busy).
    if (stored && stored->checkout == call.checkout && stored->reply && stored->session == asked) {
        result.reply = *stored->reply;
        result.code = tools::result_code(result.reply);
        result.from_journal = true;
    }
}

// trocarcodigodeativacao: only with a code file to keep the new code in;
// option 2 unlocks with the emergency code, which only then is required.
std::optional<Refusal> code_change_possible(Call &call, const FormFields &form, Journal &, const ActivationCode &code) {
    if (!code.persistent())
        return Refusal{403,
                       "o hub lê o código de ativação do ambiente e não teria onde guardar o novo; "
                       "configure codigo_ativacao_arquivo para trocar o código"};
    if (call.fields.integer("opcao") == 2)
        return take_field({"codigo_emergencia", FieldKind::Secret}, form, call.fields);
    return std::nullopt;
}

// trocarcodigodeativacao: the hub's code follows a success.
void keep_new_code(const Call &call, CallResult &result, Journal &, ActivationCode &code) {
    if (result.code != "18000") return;
    try {
        code.replace(call.fields.text("novo_codigo_ativacao"));
    } catch (const std::exception &e) {
        std::fprintf(stderr,
                     "%s ziduve-hub: o SAT aceitou o novo código de ativação, mas ele não foi gravado (%s); "
                     "grave-o no arquivo do código antes de reiniciar o hub\n",
                     utc_now().c_str(), e.what());
    }
}

// The hub's own method (LAST_REPLY_METHOD).
Answer last_reply(const Call &call, Journal &journal, DeviceLine &device, std::chrono::milliseconds max_wait) {
    // A call of this checkout still under way is the last one: wait for it.
    if (!device.wait_idle(call.checkout, max_wait))
        return {503, {{"erro", "a chamada anterior deste caixa ainda está em andamento"}}};
    std::optional<JournalEntry> last = journal.last_call(call.checkout);
    if (!last) return {404, {{"erro", "nenhuma chamada deste caixa no diário"}}};
    Answer answer{200,
                  {{"funcao", LAST_REPLY_METHOD},
                   {"numero_caixa", call.checkout},
                   {"metodo", last->method},
                   {"numero_sessao", last->session},
                   {"estado", last->state},
                   {"retorno", last->reply ? reply_json(*last->reply) : nlohmann::json(nullptr)}}};
    if (last->recovery == "recuperada") answer.body["recuperada"] = true;
    // numero_sessao is the one that answered (or the last one tried); a call
    // resent when the device was busy names every session it used.
    if (last->sessions.size() > 1) answer.body["sessoes"] = last->sessions;
    return answer;
}

// ---- The methods ------------------------------------------------------------

// The methods that a checkout's sale-side credential may call; every other
// one needs Role::Administracao.
constexpr MethodName SALE_SIDE[] = {
    "enviardadosvenda",
    "cancelarultimavenda",
    "consultarsat",
    "testefimafim",
    "consultarstatusoperacional",
    "consultarnumerosessao",
    "consultarultimasessaofiscal",
    LAST_REPLY_METHOD,
};

// The few methods that do more than pass a call on.
struct MethodHooks {
    MethodName name;
    decltype(Method::prepare) prepare = nullptr;
    decltype(Method::after) after = nullptr;
    decltype(Method::answer_locally) answer_locally = nullptr;
};
const MethodHooks HOOKS[] = {
    {"consultarnumerosessao", own_session_only, stored_reply_from_journal},
    {"trocarcodigodeativacao", code_change_possible, keep_new_code},
    {LAST_REPLY_METHOD, nullptr, nullptr, last_reply},
};

// A call's arguments for the library's export: the checkout's fields, and
// the code the hub holds where the export takes the activation code.
class HubArguments final : public tools::ExportArguments {
public:
    HubArguments(const tools::CommandRow &row, const std::string &code, const Fields &fields)
        : row_(row), code_(code), fields_(fields) {}

    const char *text(std::size_t place) const override {
        const tools::CommandArgument &a = row_.arguments[place];
        switch (a.use) {
        case tools::ArgumentUse::ActivationCode:
            // A field that stands in for the code where the call has it
            // (trocarcodigodeativacao's emergency code, with opcao 2).
            return a.hub_field != nullptr && fields_.has(a.hub_field) ? fields_.text(a.hub_field).c_str()
                                                                      : code_.c_str();
        case tools::ArgumentUse::Confirmation: return text(place - 1);  // the one new code a checkout sends, as both
        case tools::ArgumentUse::Plain: break;
        }
        return fields_.text(a.hub_field).c_str();
    }
    int integer(std::size_t place) const override { return fields_.integer(row_.arguments[place].hub_field); }

private:
    const tools::CommandRow &row_;
    const std::string &code_;
    const Fields &fields_;
};

Method make_method(std::string_view name, const tools::CommandRow *command) {
    Method m;
    m.name = name;
    m.command = command;
    const bool sale_side = std::any_of(std::begin(SALE_SIDE), std::end(SALE_SIDE),
                                       [&](const MethodName &n) { return n.view() == name; });
    m.role = sale_side ? Role::Venda : Role::Administracao;
    for (const MethodHooks &h : HOOKS) {
        if (h.name.view() != name) continue;
        m.prepare = h.prepare;
        m.after = h.after;
        m.answer_locally = h.answer_locally;
    }
    m.recovers_lost_reply = command != nullptr && command->issues_receipt;
    m.idempotent = command != nullptr;
    // The fields a client sends: the command's arguments that have a hub
    // field of their own (a prepare hook takes the conditional ones).
    if (command != nullptr)
        for (const tools::CommandArgument &a : command->args())
            if (a.hub_field != nullptr && a.use == tools::ArgumentUse::Plain)
                m.fields.push_back({a.hub_field, a.kind, a.low, a.high});
    return m;
}

// A method for each command of the table, and the hub's own.
std::vector<Method> make_methods() {
    std::vector<Method> methods;
    for (const tools::CommandRow &row : tools::COMMANDS) methods.push_back(make_method(row.hub_method, &row));
    methods.push_back(make_method(LAST_REPLY_METHOD, nullptr));
    return methods;
}

const std::vector<Method> METHODS = make_methods();

}  // namespace

const Method *find_method(std::string_view name) {
    for (const Method &m : METHODS)
        if (m.name == name) return &m;
    return nullptr;
}

const Method &method_named(MethodName name) {
    // METHODS has a row for every name is_method_name accepts.
    const Method *m = find_method(name.view());
    if (m == nullptr) throw std::logic_error("método ausente da tabela do hub: " + std::string(name.view()));
    return *m;
}

const char *call_device(const Method &method, int session, const std::string &activation_code, const Fields &fields) {
    return tools::call_export(*method.command, session, HubArguments(*method.command, activation_code, fields));
}

bool role_allows(Role role, const Method &method) {
    switch (role) {
    case Role::Administracao: return true;
    case Role::Venda: return method.role == Role::Venda;
    case Role::Monitor: return false;
    }
    return false;
}

std::optional<Refusal> check_field(const FieldRule &rule, const std::string &value) {
    const std::string name(rule.name);
    if (value.size() > MAX_FIELD_BYTES)
        return Refusal{413, "o campo " + name + " excede o tamanho máximo aceito pelo SAT (" +
                                std::to_string(MAX_FIELD_BYTES) + " bytes)"};
    if (value.find('\0') != std::string::npos) return Refusal{400, "o campo " + name + " contém um caractere nulo"};
    switch (rule.kind) {
    case FieldKind::Integer: {
        long long number = 0;
        const char *end = value.data() + value.size();
        auto [ptr, ec] = std::from_chars(value.data(), end, number);
        if (value.empty() || ec != std::errc() || ptr != end || number < rule.low || number > rule.high)
            return Refusal{400, "o campo " + name + " deve ser um número inteiro de " + std::to_string(rule.low) +
                                    " a " + std::to_string(rule.high)};
        return std::nullopt;
    }
    case FieldKind::Secret:
        // An empty code would lock the hub out at its next start.
        if (value.empty()) return Refusal{400, "o campo " + name + " está vazio"};
        [[fallthrough]];
    case FieldKind::Field:
        // A "|" or a line break would move the request's other fields.
        if (value.find_first_of("|\r\n") != std::string::npos)
            return Refusal{400, "o campo " + name + " não pode conter \"|\" nem quebra de linha"};
        return std::nullopt;
    case FieldKind::Document: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<Refusal> take_field(const FieldRule &rule, const FormFields &form, Fields &fields) {
    auto it = form.find(rule.name);
    if (it == form.end()) return Refusal{400, "falta o campo " + std::string(rule.name)};
    if (auto problem = check_field(rule, it->second)) return problem;
    FieldValue value{it->second};
    if (rule.kind == FieldKind::Integer)
        std::from_chars(value.text.data(), value.text.data() + value.text.size(), value.number);  // checked above
    fields.set(std::string(rule.name), std::move(value));
    return std::nullopt;
}

std::string journal_arguments(const Method &method, const Fields &fields) {
    nlohmann::json args = nlohmann::json::object();
    for (const FieldRule &rule : method.fields) {
        if (rule.kind == FieldKind::Secret) continue;
        const FieldValue *value = fields.find(rule.name);
        if (value == nullptr) continue;
        const std::string name(rule.name);
        if (rule.kind == FieldKind::Integer) args[name] = value->number;
        else args[name] = value->text;
    }
    // Documents need not be UTF-8; replaced bytes only touch this copy.
    return args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Whether the text is well-formed UTF-8 as the JSON writer wants it: no
// overlong form, no surrogate, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t more = 0;
        unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
        if (c >= 0xC2 && c <= 0xDF) more = 1;
        else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else return false;
        if (static_cast<std::size_t>(end - p) <= more) return false;
        if (p[1] < low || p[1] > high) return false;
        for (std::size_t i = 2; i <= more; ++i)
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        p += more + 1;
    }
    return true;
}

}  // namespace

nlohmann::json reply_json(const std::string &text) {
    // Checked here, escaped once when the answer is written.
    if (is_utf8(text)) return text;
    // Not UTF-8: taken as Latin-1, so that no byte is dropped or replaced.
    std::string utf8;
    utf8.reserve(text.size() * 2);
    for (const unsigned char c : text) {
        if (c < 0x80) utf8 += static_cast<char>(c);
        else {
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return utf8;
}

}  // namespace ziduve::hub
