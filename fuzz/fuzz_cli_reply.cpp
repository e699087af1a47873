// What the command-line tool does with a reply text: its exit status, the
// named fields of --campos, the documents' Base64, and the name of the file
// that --salvar builds from chaveConsulta, written into a scratch folder;
// the JSON of --json.
//
// Input: one byte that picks the command, then the reply text (up to its
// first NUL, as the tool copies it from the library).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "fuzz_check.h"
#include "library.h"

namespace cli = ziduve::cli;
namespace fs = std::filesystem;

namespace {

using ziduve::test::SAT_COMMAND_COUNT;
using ziduve::test::SAT_COMMAND_NAMES;
constexpr const char *SUFFIXES[] = {"", "-cancelamento", "-teste"};

bool plain_word(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

const fs::path &scratch() { return fuzz::scratch_folder(); }

void check_file_name(std::string_view key, const char *suffix) {
    const std::optional<std::string> name = cli::cfe_file_name(key, suffix);
    const bool acceptable = !key.empty() && key.size() <= 100 && plain_word(key);
    FUZZ_CHECK(name.has_value() == acceptable);
    if (!name) return;
    // Only letters and digits come from the device: the name stays in its folder.
    const std::string tail = std::string(suffix) + ".xml";
    FUZZ_CHECK(name->rfind("CFe", 0) == 0);
    FUZZ_CHECK(name->size() > tail.size() && name->compare(name->size() - tail.size(), tail.size(), tail) == 0);
    FUZZ_CHECK(plain_word(std::string_view(*name).substr(0, name->size() - tail.size())));

    const fs::path written = cli::save_document(scratch(), *name, "<CFe/>");
    FUZZ_CHECK(written.parent_path() == scratch());
    FUZZ_CHECK(written.filename() == *name);
    fs::remove(written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const char *command = SAT_COMMAND_NAMES[data[0] % SAT_COMMAND_COUNT];
    const auto *text = reinterpret_cast<const char *>(data + 1);
    const std::string reply(text, strnlen(text, size - 1));

    const std::vector<std::string_view> fields = cli::split_fields(reply);
    const std::vector<std::string> names = cli::field_names(command, reply);
    FUZZ_CHECK(names.size() == fields.size());

    const int status = cli::exit_status_for_reply(reply.c_str());
    FUZZ_CHECK(status == cli::EXIT_SUCESSO || status == cli::EXIT_ERRO_SAT || status == cli::EXIT_ERRO_LIB);

    const std::string shown = cli::format_fields(command, reply);
    FUZZ_CHECK(!shown.empty() && shown.back() == '\n');
    if (status == cli::EXIT_ERRO_LIB) {
        // A library text is shown as it is.
        FUZZ_CHECK(shown.compare(0, reply.size(), reply) == 0);
    } else {
        FUZZ_CHECK(shown.rfind(names[0] + ": ", 0) == 0);
    }

    for (const char *document : {"arquivoCFeSAT", "arquivoCFeBase64", "arquivoLog"}) {
        const std::optional<std::string> b64 = cli::reply_field(command, reply, document);
        if (!b64) continue;
        const std::optional<std::string> decoded = cli::decode_base64(*b64);
        if (decoded) FUZZ_CHECK(decoded->size() <= b64->size() / 4 * 3 + 2);
        const std::string short_form = cli::shorten(*b64);
        FUZZ_CHECK(short_form.size() <= b64->size() || short_form == *b64);
    }

    // --json: valid JSON whatever the bytes, the whole reply in it, and each
    // field under its name, in order.
    const auto json = nlohmann::ordered_json::parse(cli::reply_json(command, reply.c_str()));
    FUZZ_CHECK(json.at("comando") == command);
    if (status == cli::EXIT_ERRO_LIB) {
        FUZZ_CHECK(json.at("erro") == cli::as_utf8(reply));
    } else {
        FUZZ_CHECK(json.at("resposta") == cli::as_utf8(reply));
        FUZZ_CHECK(json.at("campos").size() == fields.size());
        std::string joined;
        std::size_t at = 0;
        for (const auto &[name, value] : json.at("campos").items()) {
            FUZZ_CHECK(name == names[at]);
            joined += (at++ > 0 ? "|" : "") + value.get<std::string>();
        }
        FUZZ_CHECK(joined == cli::as_utf8(reply));
    }

    const std::optional<std::string> key = cli::reply_field(command, reply, "chaveConsulta");
    for (const char *suffix : SUFFIXES) check_file_name(key.value_or(""), suffix);
    return 0;
}
