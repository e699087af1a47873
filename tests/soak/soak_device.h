// What the soak run knows of the emulated device: the commands, the
// arguments each call was made with, the device's state as the run's own
// picture of it, and from these the result each command must return.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "cfe_documents.h"
#include "library.h"

namespace ziduve::soak {

#define ZIDUVE_ENUMERATOR(name, ...) name,
enum class Command { ZIDUVE_SAT_COMMAND_LIST(ZIDUVE_ENUMERATOR) };
#undef ZIDUVE_ENUMERATOR
inline constexpr std::size_t COMMAND_COUNT = ziduve::test::SAT_COMMAND_COUNT;
inline constexpr const auto &COMMAND_NAMES = ziduve::test::SAT_COMMAND_NAMES;

inline const char *command_name(Command c) { return COMMAND_NAMES[static_cast<std::size_t>(c)]; }

// The two commands that start no session of the device's.
inline bool session_less(Command c) {
    return c == Command::ConsultarNumeroSessao || c == Command::ConsultarUltimaSessaoFiscal;
}

// What a command must return.
struct Expected {
    enum class Kind { reply, exact } kind = Kind::reply;
    std::string code;            // reply: the EEEEE field
    std::size_t min_fields = 5;  // reply: fields at least
    std::string text;            // exact: the whole result
};

Expected reply(std::string code, std::size_t min_fields = 5);
Expected exact(std::string text);

// A result as a failure message shows it: its first 160 bytes.
std::string abbreviated(const char *text);

// The arguments of the command under way that decide its answer.
struct CallArguments {
    SaleDocument sale;        // EnviarDadosVenda
    std::string cancel_key;   // CancelarUltimaVenda
    int activation_sub = 1;   // AtivarSAT, once activated
    bool wrong_code = false;  // ConsultarStatusOperacional
    bool network_valid = true;
    int asked_session = 0;  // ConsultarNumeroSessao
    std::string new_code;   // TrocarCodigoDeAtivacao
    int change_option = 1;
    bool confirmation_matches = true;
    bool certificate_valid = true;  // ComunicarCertificadoICPBRASIL
};

// The device as the run knows it, and the results its state calls for.
class DeviceModel {
public:
    // The result of the command with these arguments, from the state
    // before it.
    Expected expectation(Command c, const CallArguments &args) const;
    // What is wrong with the result (empty: nothing): a reply for session
    // with the expected code and fields, and what the reply's document
    // (lib.Base64ToAscii(), read only once the fields are right) and the
    // device's state say of it.
    std::string check(Command c, const CallArguments &args, int session, const Expected &e, const char *result,
                      ziduve::test::Library &lib) const;
    // The state after the command took effect with this reply.
    void apply(Command c, const CallArguments &args, int session, const std::string &text);

    bool activated = false;
    bool blocked = false;
    std::string code = "codigo-inicial";
    std::string last_sale_key;
    bool sale_canceled = false;
    std::optional<std::string> last_fiscal;
    std::optional<std::pair<int, std::string>> last_session;
};

}  // namespace ziduve::soak
