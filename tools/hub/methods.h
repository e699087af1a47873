// The methods of the hub protocol: their fields and the library call each
// one makes.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ziduve::hub {

// The largest text the library takes whole (its work copies cut longer
// ones); also the largest sale it can send.
inline constexpr std::size_t MAX_FIELD_BYTES = 1048575;
// A form-encoded body may spell every byte as %XX.
inline constexpr std::size_t MAX_BODY_BYTES = 3 * MAX_FIELD_BYTES + 64 * 1024;

enum class FieldKind {
    Integer,   // decimal, within [low, high]
    Field,     // one field of the request: no "|" nor line break
    Document,  // a document: any text without NUL
    Secret,    // like Field, and never journaled nor logged
};

struct FieldRule {
    const char *name;
    FieldKind kind;
    long long low = 0, high = 0;  // Integer
};

enum class Special {
    None,
    LastReply,     // ultimaresposta: from the journal, no device call
    SessionQuery,  // consultarnumerosessao: own sessions only, journal fallback
    ChangeCode,    // trocarcodigodeativacao: the hub's code follows a success
};

// The fields of a request, checked and decoded.
using Fields = std::map<std::string, std::string, std::less<>>;

struct Method {
    std::string_view name;  // as in the path: "enviardadosvenda"
    std::vector<FieldRule> fields;
    Special special = Special::None;
    // The library call; runs on the device thread. Returns the library's
    // text (its storage, valid until the next call).
    const char *(*call)(int session, const std::string &activation_code, const Fields &fields) = nullptr;
};

// nullptr for a method the hub does not have.
const Method *find_method(std::string_view name);
const std::vector<Method> &all_methods();

// A field's problem, as told to the client: HTTP status and Portuguese text.
struct FieldProblem {
    int status;
    std::string text;
};

// Checks one raw value against its rule.
std::optional<FieldProblem> check_field(const FieldRule &rule, const std::string &value);

// The fields that may be journaled, as a JSON object.
std::string journal_arguments(const Method &method, const Fields &fields);

// The second field of a reply when it is a number ("06000"); empty for the
// library's own error texts.
std::string result_code(std::string_view reply);
// The first field of a reply as a session number.
std::optional<int> reply_session(std::string_view reply);

}  // namespace ziduve::hub
