// The methods of the hub protocol, one row each: the command it runs (from
// the tools' command table), the role it needs, its fields, the library
// export (tools/common/export_calls.h), and the hooks of the few methods
// that do more than pass a call on.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "call.h"
#include "commands.h"

namespace ziduve::hub {

class ActivationCode;
class DeviceLine;
class Journal;

// The largest text the library takes whole (its work copies cut longer
// ones); also the largest sale it can send.
inline constexpr std::size_t MAX_FIELD_BYTES = 1048575;
// A form-encoded body may spell every byte as %XX.
inline constexpr std::size_t MAX_BODY_BYTES = 3 * MAX_FIELD_BYTES + 64 * 1024;

using tools::FieldKind;

struct FieldRule {
    std::string_view name;
    FieldKind kind;
    long long low = 0, high = 0;  // Integer
};

// A request the hub does not carry out: HTTP status and Portuguese text.
struct Refusal {
    int status;
    std::string text;
};

// An answer made by the hub: HTTP status and JSON body.
struct Answer {
    int status;
    nlohmann::json body;
};

// The fields of a form as decoded, each once.
using FormFields = std::map<std::string, std::string, std::less<>>;

struct Method {
    std::string_view name;                       // as in the path: "enviardadosvenda"
    const tools::CommandRow *command = nullptr;  // nullptr: the hub answers itself
    Role role = Role::Venda;                     // the least role that may call it
    std::vector<FieldRule> fields;               // required, from the command's row

    // Request thread, once the fields are checked: further checks and
    // fields. A refusal ends the call before it is queued.
    std::optional<Refusal> (*prepare)(Call &call, const FormFields &form, Journal &journal,
                                      const ActivationCode &code) = nullptr;
    // Request thread: the answer of a method that needs no device call.
    Answer (*answer_locally)(const Call &call, Journal &journal, DeviceLine &device,
                             std::chrono::milliseconds max_wait) = nullptr;
    // Device thread, after the library call and before its reply is
    // journaled: may replace the reply (result) or act on it.
    void (*after)(const Call &call, CallResult &result, Journal &journal, ActivationCode &code) = nullptr;
    // A reply lost on the line (a library text in place of the device's) is
    // asked back from the device by its session (recovery.h).
    bool recovers_lost_reply = false;
    // A call with an idempotency key is made once per checkout and key
    // (idempotency.h): every method the device answers.
    bool idempotent = false;
};

// The hub's own method: the checkout's last call, from the journal.
inline constexpr std::string_view LAST_REPLY_METHOD = "ultimaresposta";

// Whether the hub has a method of this name: one per command of the tools'
// table, and its own.
constexpr bool is_method_name(std::string_view name) {
    // By value, not through find_hub_method: GCC's sanitizers make a
    // pointer test no constant expression.
    if (name == LAST_REPLY_METHOD) return true;
    for (const tools::CommandRow &row : tools::COMMANDS)
        if (name == row.hub_method) return true;
    return false;
}

// A method name written in the hub's code, checked as it is compiled: a
// misspelt one does not build (the throw is not a constant expression).
class MethodName {
public:
    consteval MethodName(const char *name) : name_(name) {  // NOLINT: implicit from a literal
        if (!is_method_name(name_)) throw "not a method of the hub";
    }
    consteval MethodName(std::string_view name) : name_(name) {
        if (!is_method_name(name_)) throw "not a method of the hub";
    }
    constexpr std::string_view view() const { return name_; }

private:
    std::string_view name_;
};

// nullptr for a method the hub does not have (a name from a request).
const Method *find_method(std::string_view name);
// A method named in the code: always there.
const Method &method_named(MethodName name);

// Device thread: the library's export of a method with a command, with the
// hub's session and code. Returns the library's text (its storage, valid
// until the next call), or nullptr where the export refuses its arguments.
const char *call_device(const Method &method, int session, const std::string &activation_code, const Fields &fields);

// Whether a credential of this role may call the method.
bool role_allows(Role role, const Method &method);

// Checks one raw value against its rule.
std::optional<Refusal> check_field(const FieldRule &rule, const std::string &value);
// Takes the rule's field from the form into fields, checked and converted;
// the refusal when it is missing or bad.
std::optional<Refusal> take_field(const FieldRule &rule, const FormFields &form, Fields &fields);

// A reply text as a JSON string; a text that is not UTF-8 is taken as
// Latin-1, so that no byte is dropped or replaced.
nlohmann::json reply_json(const std::string &text);

// The fields that may be journaled, as a JSON object.
std::string journal_arguments(const Method &method, const Fields &fields);

}  // namespace ziduve::hub
