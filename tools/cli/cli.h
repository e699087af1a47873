// The parts of the command-line tool that do not call the library: reply
// layouts, exit status, reading of text arguments and secrets, Base64 and
// the writing of decoded documents.
#pragma once

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "reply_fields.h"

namespace ziduve::cli {

// Exit status of the tool.
inline constexpr int EXIT_SUCESSO = 0;       // success code from the device
inline constexpr int EXIT_ERRO_SAT = 1;      // error code from the device
inline constexpr int EXIT_ERRO_LIB = 2;      // library error text, NULL, usage
inline constexpr int EXIT_ERRO_ARQUIVO = 3;  // the command succeeded, a document could not be saved
// arquivo verificar and relatorio, encerramento: no check found anything
// wrong, but this system could not check the documents' signatures (the
// Windows tool), so the archive is not vouched for. Never on Linux.
inline constexpr int EXIT_ASSINATURAS_NAO_VERIFICADAS = 4;

// A mistake in the command line or in its files; the message is shown to
// the user as it stands (never with a secret in it).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- Replies --------------------------------------------------------------

using tools::split_fields;

// 0 when the second field is a number ending in 000, 1 for any other
// number there, 2 for NULL and for a text without a numeric second field
// (the library's own error texts).
int exit_status_for_reply(const char *reply);

// SetPortaSAT: 0 stays 0, anything else is a library error.
int exit_status_for_set_porta(int result);

// Names of the reply's fields for the command, by the layouts of the SAT
// standard. Replies of ConsultarNumeroSessao and ConsultarUltimaSessaoFiscal
// carry another command's stored reply, so their layout follows the first
// two digits of the code. A device error code names the common fields only;
// fields beyond the known names are called campoN (N counted from 1).
std::vector<std::string> field_names(std::string_view command, std::string_view reply);

// The reply as "name: value" lines; Base64 documents are shortened. A text
// without a numeric second field is returned as it is, with a line end.
std::string format_fields(std::string_view command, std::string_view reply);

// The field called name in the reply, if the reply has it.
std::optional<std::string> reply_field(std::string_view command, std::string_view reply, std::string_view name);

// A long value cut for display: its head and its length.
std::string shorten(std::string_view value, std::size_t keep = 40);

// RFC 4648 Base64 with line breaks allowed between characters; nullopt when
// the text holds anything else or is badly padded.
std::optional<std::string> decode_base64(std::string_view text);

// ---- Arguments ----------------------------------------------------------

// The largest text the library takes whole (its work copies cut longer ones).
inline constexpr std::size_t MAX_TEXT_ARGUMENT = 1048575;

// A text argument: "@path" reads the file (trailing line ends dropped),
// "@@text" stands for the literal "@text", anything else is the text itself.
// Refuses texts the library would cut and files holding NUL bytes. With
// single_field the text may hold no "|" nor line break, since it travels as
// one field of the request.
std::string read_text_argument(std::string_view what, const std::string &value, bool single_field);

// A secret such as an activation code: the option's value (plain or
// @file) when given, else the environment variable's value, always taken
// as the code itself, else a UsageError that names both ways. No message
// holds the option's value, the file name after its @ or the variable's
// value.
std::string read_secret(std::string_view what, const std::optional<std::string> &value, const char *env_name);

// ---- Documents ------------------------------------------------------------

// File name of a CF-e document: "CFe<key><suffix>.xml"; a key that already
// begins with "CFe" keeps it once. nullopt for a key that is empty or holds
// anything but letters and digits (it must not steer the path).
std::optional<std::string> cfe_file_name(std::string_view chave, std::string_view suffix);

// "sat-log-YYYYMMDDhhmmss.txt" for the given local time.
std::string log_file_name(std::time_t when);

// Creates dir (and its parents) when missing and checks that it can be
// written; UsageError otherwise.
void prepare_output_dir(const std::filesystem::path &dir);

// Writes content to dir/name without replacing an existing file: when the
// name is taken, "-1", "-2", ... go before the extension. Returns the path
// written; std::runtime_error when the file cannot be written.
std::filesystem::path save_document(const std::filesystem::path &dir, const std::string &name,
                                    std::string_view content);

// ---- Output -------------------------------------------------------------------

// Writes text and a line end (when it has none) to standard output, all of
// it, flushed; on failure says so on standard error and returns false.
bool write_output(std::string text);

// How a reply goes to standard output: as received, as "name: value" lines
// (--campos) or as a JSON object (--json).
enum class Output { Plain, Fields, Json };

// --json over --campos: scripts that ask for JSON must get JSON.
inline Output output_mode(bool campos, bool json) {
    return json ? Output::Json : campos ? Output::Fields : Output::Plain;
}

// A reply as a JSON object: {"comando", "resposta", "campos": {name: value,
// ...}} for a reply with a result code (documents whole), {"comando",
// "erro"} for a library error text or NULL. Texts that are not UTF-8 are
// read as Latin-1.
std::string reply_json(std::string_view command, const char *reply);

// The text of a helper export as {"comando", "resposta"}.
std::string helper_json(std::string_view command, std::string_view text);

// A failure of the tool's own (no reply at all) as {"comando", "erro"}.
std::string error_json(std::string_view command, std::string_view message);

// A text as valid UTF-8: unchanged when it is, else read as Latin-1.
std::string as_utf8(std::string_view text);

// The end of a SAT command, whether the device or a hub answered: the reply
// (as output asks) on standard output, then, when the device
// succeeded and --salvar was given, save() writes the document (0 or 3).
// The exit status: the reply's, or 3 when a successful reply could not be
// written or its document could not be saved.
int show_reply(std::string_view command, const std::string &reply, Output output, bool salvar,
               const std::function<int()> &save);

// ---- Waiting ------------------------------------------------------------------

// Shows on standard error how long the tool has waited, once a second from
// the first: "\raguardando o SAT: 4 s de 10 s" (without "de" when limit is
// 0), cleared by stop(). Does nothing when disabled (standard error not a
// terminal), so that nothing of it reaches a file or a pipe.
class WaitTicker {
public:
    explicit WaitTicker(bool enabled, std::string what = "o SAT", int limit_seconds = 0);
    ~WaitTicker();
    WaitTicker(const WaitTicker &) = delete;
    WaitTicker &operator=(const WaitTicker &) = delete;
    void stop();

private:
    // Calls show() once a second on a thread of its own until stopped:
    // std::thread in wait_ticker_posix.cpp, a Windows thread in
    // wait_ticker_win32.cpp.
    class Clock;
    void show(int seconds);  // wait_ticker.cpp
    void clear();

    std::string what_;
    int limit_ = 0;
    std::size_t width_ = 0;  // of the longest line shown
    bool shown_ = false;
    std::unique_ptr<Clock> clock_;
};

}  // namespace ziduve::cli
