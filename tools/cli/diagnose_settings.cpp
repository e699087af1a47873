// vezivevi.ini as the library will take it, for `ziduve diagnostico`.
#include "diagnose_settings.h"

#include <iniparser/iniparser.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "closest_name.h"
#include "settings_table.h"

namespace ziduve::cli {

namespace {

// Shared with the callback below because iniparser calls a plain function that has no parameter
// for a caller's own data. read_ini clears it before each load.
std::string reader_messages;

// Appends instead of replacing, since one load can report several bad lines. Each message is cut
// at 1023 characters by the buffer, never overrun.
int keep_reader_message(const char *format, ...) {
    char text[1024];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    reader_messages += text;
    return 0;
}

// Strips the carriage return too: the file is read in binary and split at line feeds, so a line
// with Windows endings still carries one at its end. Text made only of these characters gives an
// empty string.
std::string trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return "";
    const std::size_t last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last + 1 - first));
}

// The file's own spelling of a section or key that iniparser gives in
// lower case: the first header (or the first key, before "=") that is
// that name without case; the name itself when none is.
std::string as_written(const std::string &file_text, const std::string &name, bool section) {
    std::istringstream lines(file_text);
    for (std::string line; std::getline(lines, line);) {
        const std::string t = trimmed(line);
        std::string candidate;
        if (section) {
            if (t.size() < 2 || t.front() != '[') continue;
            const std::size_t close = t.find(']');
            if (close == std::string::npos) continue;
            // For "[ Device ]" the bracket closes at index 9, so the 8 characters from index 1 are
            // taken and trimmed to "Device".
            candidate = trimmed(std::string_view(t).substr(1, close - 1));
        } else {
            const std::size_t equals = t.find('=');
            if (equals == std::string::npos) continue;
            candidate = trimmed(std::string_view(t).substr(0, equals));
        }
        if (settings::same_name(candidate, name)) return candidate;
    }
    return name;
}

// The known names of a section's keys, in the table's spelling.
std::vector<std::string> keys_of(std::string_view section) {
    // Compares without case because the callers pass section names as iniparser gives them, in
    // lower case.
    std::vector<std::string> keys;
    for (const settings::Row &row : settings::SETTINGS)
        if (settings::same_name(row.section, section)) keys.emplace_back(row.key);
    return keys;
}

// The section where a key of that name belongs, or nullptr.
const settings::Row *row_elsewhere(std::string_view key) {
    // With a key name present in several sections, the first row in table order wins.
    for (const settings::Row &row : settings::SETTINGS)
        if (settings::same_name(row.key, key)) return &row;
    return nullptr;
}

// The value that the library holds for a row, as the summary writes it.
std::string held_text(const IniReading &r, const settings::Row &row) {
    switch (row.field) {
    case settings::Field::LogEnable: return r.log_enable ? "1" : "0";
    case settings::Field::LogLevel: return std::to_string(r.log_level);
    case settings::Field::LogFile: return r.log_file.empty() ? "\"\" (sem log)" : r.log_file;
    case settings::Field::Port: return r.port;
    case settings::Field::KeepOpen: return r.keep_open ? "1" : "0";
    case settings::Field::Timeout: return std::to_string(r.timeouts[row.command]);
    }
    return "";
}

// Stores one value in the member that the row's field selects. Only one of text and number is used
// for a given row, and the other is ignored. For LogFile and Port the text must not be null, as it
// is assigned to a std::string.
void hold(IniReading &r, const settings::Row &row, const char *text, int32_t number) {
    switch (row.field) {
    case settings::Field::LogEnable: r.log_enable = number != 0; return;
    case settings::Field::LogLevel: r.log_level = number; return;
    case settings::Field::LogFile: r.log_file = text; return;
    case settings::Field::Port: r.port = text; return;
    case settings::Field::KeepOpen: r.keep_open = number != 0; return;
    case settings::Field::Timeout: r.timeouts[row.command] = number; return;
    }
}

void hold_default(IniReading &r, const settings::Row &row, const settings::Value &value) {
    // The text of the default is passed on for Text rows only; the other kinds get an empty
    // string, which hold does not look at for them.
    hold(r, row, row.kind == settings::Kind::Text ? value.text : "", value.number);
}

// These are warnings and not errors because the library carries on, with another value or without
// the key.
Finding warning(std::string text, std::string todo) {
    return Finding{"configuração", Level::Aviso, std::move(text), std::move(todo)};
}

// Why a value is not taken as written, for an Integer or Boolean row.
std::string why_not_as_written(const settings::Row &row, const std::string &value) {
    // The order of the tests matters: each one assumes that the earlier ones did not apply, and
    // the last return is the reason left over. Call it only for a value that was not taken as
    // written.
    if (trimmed(value).empty()) return std::string(row.key) + " está vazio";
    const std::string shown = std::string(row.key) + " = " + value;
    if (row.kind == settings::Kind::Boolean) return shown + " não é 0 nem 1";
    char *end = nullptr;
    // Base 0 accepts prefixes, so "0x10" is 16 and "010" is 8. The wide type lets 3000000000 be
    // seen as too big for 32 bits, and a number beyond even this type is clamped to its limit,
    // which the range test also catches.
    const long long wide = std::strtoll(value.c_str(), &end, 0);
    if (end == value.c_str()) return shown + " não é um número";
    // Whatever follows the digits counts unless it is blank: "30s" leaves "s" and is refused here,
    // while "30 " passes.
    if (!trimmed(end).empty()) return shown + " não é só um número";
    if (wide < INT32_MIN || wide > INT32_MAX) return shown + " passa do que cabe em 32 bits";
    return shown + " fica abaixo do mínimo " + std::to_string(row.floor);
}

std::string how_to_write(const settings::Row &row) {
    if (row.kind == settings::Kind::Boolean) return std::string("escreva ") + row.key + " = 0 ou " + row.key + " = 1";
    // NO_FLOOR marks a row without a minimum, which gets the general advice below.
    if (row.floor != settings::NO_FLOOR)
        return "escreva um número inteiro de " + std::to_string(row.floor) + " para cima (segundos)";
    return "escreva um número inteiro";
}

// rfind with position 0 tests the start only, and with case: "AUTO" followed by anything is not a
// port name, while "auto" or "/dev/AUTO" is.
bool names_a_port(const std::string &port) { return port.rfind("AUTO", 0) != 0 && port.rfind("API", 0) != 0; }

// Keys ahead of the first section header, which the library never reads.
void check_keys_without_section(const std::string &file_text, IniReading &r) {
    // Works on the raw text, because check_names_and_values goes through the sections only and
    // would not report these keys.
    std::istringstream lines(file_text);
    for (std::string line; std::getline(lines, line);) {
        const std::string t = trimmed(line);
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        // The first header ends the scan, since every key below it belongs to some section.
        if (t[0] == '[') return;
        const std::size_t equals = t.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = trimmed(std::string_view(t).substr(0, equals));
        const settings::Row *row = row_elsewhere(key);
        r.findings.push_back(warning("chave " + key + " fora de uma seção: a biblioteca a ignora",
                                     row == nullptr ? "apague-a, ou ponha-a sob a seção a que pertence"
                                                    : "ponha-a sob [" + std::string(row->section) + "]"));
    }
}

// Compares each section and key of the file with the settings table. It must run after the values
// are held in r, because its advice quotes the value in use through held_text.
void check_names_and_values(dictionary *ini, const std::string &file_text, IniReading &r) {
    const int sections = iniparser_getnsec(ini);
    for (int s = 0; s < sections; ++s) {
        const char *name = iniparser_getsecname(ini, s);
        if (name == nullptr) continue;
        // Lookups use iniparser's lower-case name; this spelling from the file serves the messages
        // and the search for a similar name.
        const std::string section = as_written(file_text, name, true);
        if (settings::find_section(name) == nullptr) {
            std::vector<std::string> known;
            for (const settings::Section &k : settings::SECTIONS) known.emplace_back(k.name);
            const std::string like = closest_name(section, known);
            r.findings.push_back(warning(
                "seção [" + section + "] desconhecida" + (like.empty() ? "" : "; quis dizer [" + like + "]?"),
                "corrija o nome da seção: a biblioteca ignora as chaves dela (as seções são [DEBUG], [DEVICE] e "
                "[TIMEOUT])"));
            // An unknown section gets a single finding: its keys are not examined, as they are all
            // ignored together with it.
            continue;
        }
        const std::string upper_section = settings::find_section(name)->name;
        const int count = iniparser_getsecnkeys(ini, name);
        if (count <= 0) continue;
        // iniparser fills this array but does not allocate it, so it needs room for exactly the
        // count just asked. The pointers it receives belong to the dictionary and end with it.
        std::vector<const char *> keys(static_cast<std::size_t>(count));
        if (iniparser_getseckeys(ini, name, keys.data()) == nullptr) continue;
        for (const char *full : keys) {
            if (full == nullptr) continue;
            // Cuts the section off the full name: in "device:port" the colon is at index 6, so the
            // key starts at 7 and is "port".
            const std::string_view key_part = std::string_view(full).substr(std::string_view(full).find(':') + 1);
            const std::string key = as_written(file_text, std::string(key_part), false);
            if (settings::find_setting(name, key_part) != nullptr) continue;
            // A similar name in the same section is preferred. Only when there is none is the key
            // looked for in other sections, so a finding suggests a spelling or a place, not both.
            std::string like = closest_name(key, keys_of(name));
            const settings::Row *elsewhere = like.empty() ? row_elsewhere(key_part) : nullptr;
            std::string text = "chave " + key + " desconhecida em [" + upper_section + "]";
            if (!like.empty()) text += "; quis dizer " + like + "?";
            else if (elsewhere != nullptr)
                text += "; " + std::string(elsewhere->key) + " fica em [" + elsewhere->section + "]";
            const settings::Row *meant = like.empty() ? elsewhere : settings::find_setting(name, like);
            r.findings.push_back(warning(text, meant == nullptr
                                                   ? "apague-a ou corrija o nome: a biblioteca a ignora"
                                                   : "corrija o nome: a biblioteca ignora a chave e usa " +
                                                         std::string(meant->key) + " = " + held_text(r, *meant)));
        }
    }
}

}  // namespace

// Fills r with the no-file defaults first, so each early return leaves it with values ready to
// use. An absent file has present false; one that cannot be opened or is refused has present true,
// read false and the reason in problem. Only a loaded file goes on to the table rows and the name
// checks.
IniReading read_ini(const std::string &file, ReaderCallback callback) {
    IniReading r;
    for (const settings::Row &row : settings::SETTINGS) hold_default(r, row, row.no_file);
    std::error_code ec;
    // The overload with an error code does not throw; when the path cannot be examined it returns
    // false, and the file then counts as absent.
    r.present = std::filesystem::exists(file, ec);
    if (!r.present) return r;
    // The text is read separately from iniparser's own load, because the dictionary keeps names in
    // lower case only and drops the layout that as_written and check_keys_without_section need.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        r.problem = "não pode ser lido";
        return r;
    }
    std::ostringstream whole;
    whole << in.rdbuf();
    const std::string file_text = whole.str();

    // Without this, complaints from an earlier reading would end up in this one's problem. With
    // ReaderCallback::Leave it stays empty, which selects the general text below.
    reader_messages.clear();
    if (callback == ReaderCallback::Own) iniparser_set_error_callback(keep_reader_message);
    dictionary *ini = iniparser_load(file.c_str());
    if (ini == nullptr) {
        r.problem = reader_messages.empty() ? "o leitor recusou o arquivo" : reader_messages;
        while (!r.problem.empty() && std::isspace(static_cast<unsigned char>(r.problem.back()))) r.problem.pop_back();
        return r;
    }
    r.read = true;
    // Each row as the library reads it: by "section:key" without case, an
    // entry without a value counting as a missing key.
    for (const settings::Row &row : settings::SETTINGS) {
        const std::string name = std::string(row.section) + ":" + row.key;
        // The null default tells a missing key apart from one written with an empty value, which
        // comes back as an empty string.
        const char *value = iniparser_getstring(ini, name.c_str(), nullptr);
        if (value == nullptr) {
            // A key missing from a file that exists has its own default in the table, separate
            // from the one used above when there is no file.
            hold_default(r, row, row.missing_key);
            if (iniparser_find_entry(ini, name.c_str()) != 0)
                r.findings.push_back(
                    warning("[" + std::string(row.section) + ":" + row.key +
                                "] é um cabeçalho de seção, não uma chave: a biblioteca usa " + row.key + " = " +
                                held_text(r, row),
                            std::string("escreva ") + row.key + " = valor dentro de [" + row.section + "]"));
            continue;
        }
        if (row.kind == settings::Kind::Text) {
            // Text is taken as it stands, without a finding; the port's length is checked at the
            // end.
            hold(r, row, value, 0);
            continue;
        }
        const settings::Reading got = settings::library_value(row, value);
        // Held before the finding is made, so that held_text below shows the number the library
        // really uses and not the one written.
        hold(r, row, "", got.number);
        if (!got.as_written)
            r.findings.push_back(
                warning(why_not_as_written(row, value) + ": a biblioteca usa " + row.key + " = " + held_text(r, row),
                        how_to_write(row)));
    }
    check_keys_without_section(file_text, r);
    check_names_and_values(ini, file_text, r);
    // Last use of the dictionary: the section and key pointers of the name check point into it,
    // while the texts kept in r are copies.
    iniparser_freedict(ini);
    if (port_too_long(r))
        r.findings.push_back(Finding{
            "configuração", Level::Erro,
            "PORT = " + r.port + " tem " + std::to_string(r.port.size()) +
                " caracteres e a biblioteca abre nomes de até " + std::to_string(settings::PORT_NAME_MAX) +
                ": ela recusa a porta e os comandos falham com \"Erro ao tentar abrir a porta\"",
            "use PORT = /dev/sat (o link que a regra udev do pacote libziduve4 cria para o SAT), ou crie um link curto "
            "para a porta (ln -s " +
                r.port + " /caminho/curto) e dê PORT = o link"});
    return r;
}

std::string settings_summary(const IniReading &r) {
    // Three settings must agree for a log: enabled, a level above 0 and a file name. With level 0,
    // for instance, the summary says "desligado" even if a file is set.
    const bool log_on = r.log_enable && r.log_level > 0 && !r.log_file.empty();
    return "PORT = " + r.port + ", KEEP_OPEN = " + (r.keep_open ? "1" : "0") + ", log " +
           (log_on ? "em " + r.log_file : std::string("desligado"));
}

// The limit is inclusive: a name of exactly PORT_NAME_MAX characters is accepted and one more is
// refused. AUTO and API values are not measured.
bool port_too_long(const IniReading &r) { return names_a_port(r.port) && r.port.size() > settings::PORT_NAME_MAX; }

}  // namespace ziduve::cli
