// The hub's settings file read into Settings: the example shipped beside the
// program loads whole, each key's default and range, and the message a bad
// value gets (the key and what is expected, in Portuguese).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "scratch_dir.h"

namespace ziduve::test {
namespace {

// The message load_settings gives for the file; empty when it loads.
std::string refusal(const std::string &json) {
    ScratchDir dir(ScratchDir::Enter::no);
    try {
        // Goes through a real file, as the program does. Only ConfigError is turned into a
        // message; another exception leaves this function and fails the test that called it.
        hub::load_settings(dir.write("hub.json", json));
    } catch (const hub::ConfigError &e) {
        return e.what();
    }
    return "";
}

// A row's member as a number; nullopt for a text or a structured key.
std::optional<double> number_in(const hub::Settings &s, const hub::SettingRow &row) {
    // The row holds a pointer to a member of Settings, or monostate for a structured key. Each
    // numeric type is widened to double, so that rows of different types compare alike.
    return std::visit(
        [&](auto member) -> std::optional<double> {
            using Member = decltype(member);
            // The test must be made at compile time: for monostate or a text member the cast in
            // the other branch would not compile.
            if constexpr (std::is_same_v<Member, std::monostate> ||
                          std::is_same_v<Member, std::string hub::Settings::*>)
                return std::nullopt;
            else return static_cast<double>(s.*member);
        },
        row.member);
}
std::optional<std::string> text_in(const hub::Settings &s, const hub::SettingRow &row) {
    // get_if gives a pointer to the member pointer, so one star reaches the member pointer and the
    // .* applies it to s. Numeric and structured rows give nullopt.
    if (const auto *member = std::get_if<std::string hub::Settings::*>(&row.member)) return s.**member;
    return std::nullopt;
}

// A file with the one key at its path.
nlohmann::json file_with(std::string_view path, const nlohmann::json &value) {
    const std::size_t dot = path.find('.');
    // The innermost key ends the recursion. The double braces are a list with one pair of text and
    // value, which nlohmann reads as an object with that key.
    if (dot == std::string_view::npos) return {{std::string(path), value}};
    // Each dot opens one more object: "diario.dias" with 5 becomes {"diario": {"dias": 5}}.
    return {{std::string(path.substr(0, dot)), file_with(path.substr(dot + 1), value)}};
}

TEST(HubConfig, TheExampleFileLoadsWithEveryKeyKnownAndInRange) {
    const std::string path = std::string(ZIDUVE_HUB_SOURCE_DIR) + "/config-exemplo.json";
    const hub::Settings s = hub::load_settings(path);  // an unknown key or a bad value throws
    // Must stop the test when either is absent, because the next lines dereference both.
    ASSERT_TRUE(s.tls && s.compat);
    EXPECT_EQ(s.tls->tokens.size(), 3u);
    EXPECT_EQ(s.compat->monitors.size(), 1u);
    // The example shows the defaults of the numbers (its paths are a
    // packaged hub's, not the defaults).
    const hub::Settings defaults;
    // Text and structured rows give nullopt from number_in and are skipped here.
    for (const hub::SettingRow &row : hub::SETTINGS)
        if (number_in(defaults, row)) {
            EXPECT_EQ(number_in(s, row), number_in(defaults, row)) << row.path;
        }

    // Every key in the example is a row of the table, and every row of the
    // table is in the example: it shows them all.
    std::ifstream in(path);
    // The example may carry comments, which plain JSON does not allow, so the parser is told to
    // skip them.
    const nlohmann::json root = nlohmann::json::parse(in, nullptr, true, /*ignore_comments=*/true);
    std::set<std::string> shown;
    // A std::function, because the lambda calls itself by name. The section argument is the dotted
    // path so far: "diario" and the key "dias" give "diario.dias", the form the table uses.
    std::function<void(const nlohmann::json &, const std::string &)> walk = [&](const nlohmann::json &object,
                                                                                const std::string &section) {
        for (const auto &item : object.items()) {
            const std::string key = section.empty() ? item.key() : section + "." + item.key();
            const hub::SettingRow *row = hub::find_setting(key);
            // Inside the lambda this returns from the current call only: the rest of that object
            // is not walked, but the failure is recorded and the caller goes on. It also guards
            // the use of row below.
            ASSERT_NE(row, nullptr) << key;
            shown.insert(key);
            // Only these objects have settings as their keys. The content of another value is
            // data, and looking its keys up in the table would fail.
            const bool own_keys = row->kind == hub::SettingKind::Section || key == "tls" || key == "compat";
            if (own_keys) walk(item.value(), key);
        }
    };
    walk(root, "");
    // The other direction: a row added to the table without a line in the example fails here.
    for (const hub::SettingRow &row : hub::SETTINGS) EXPECT_TRUE(shown.count(std::string(row.path))) << row.path;
}

TEST(HubConfig, DefaultsOfAFileWithoutTheKeys) {
    // The values are written out on purpose. The other tests compare against a default-constructed
    // Settings and would follow a changed default without noticing; this one fails.
    const hub::Settings s;
    EXPECT_EQ(s.journal_file, "ziduve-hub.db");
    EXPECT_EQ(s.journal_days, 90);
    EXPECT_EQ(s.journal_megabytes, 512);
    EXPECT_EQ(s.queue_max, 32u);
    EXPECT_EQ(s.queue_wait_seconds, 60);
    EXPECT_EQ(s.connection_timeout_seconds, 30);
    EXPECT_EQ(s.connections_max, 64u);
    EXPECT_EQ(s.connections_per_address, 16u);
    EXPECT_EQ(s.connections_unauthenticated, 256u);
    EXPECT_EQ(s.header_deadline_seconds, 10);
    EXPECT_EQ(s.health_poll_minutes, 10);
    EXPECT_TRUE(s.archive_dir.empty());
    EXPECT_TRUE(s.activation_code_file.empty());
    EXPECT_FALSE(s.tls || s.compat);
    // A file with no keys is accepted, so none of them is required.
    EXPECT_EQ(refusal("{}"), "");
}

TEST(HubConfig, EachBadValueNamesItsKeyAndRange) {
    // Most numeric cases lie just outside a bound, such as 15 where 16 is the least. An interval
    // of 0.001 is refused although 0 is taken, since 0 means off and the range proper starts at
    // 0.01. An unknown key is reported under the object that holds it, "configuração" at the top
    // level. A dot inside a key is no path: "diario.dias" written as one key is unknown.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"diario": {"dias": 0}})", "diario.dias: número de 1 a 36500 esperado"},
        {R"({"diario": {"dias": "90"}})", "diario.dias: número de 1 a 36500 esperado"},
        {R"({"diario": {"megabytes": 15}})", "diario.megabytes: número de 16 a 1048576 esperado"},
        {R"({"diario": {"megabytes": 1.5}})", "diario.megabytes: número de 16 a 1048576 esperado"},
        {R"({"diario": {"arquivo": 1}})", "diario.arquivo: texto esperado"},
        {R"({"diario": {"arqivo": "x"}})", "diario: chave desconhecida \"arqivo\""},
        {R"({"diario": 5})", "diario: objeto JSON esperado"},
        {R"({"fila": {"maximo": 10001}})", "fila.maximo: número de 1 a 10000 esperado"},
        {R"({"fila": {"espera_segundos": 0}})", "fila.espera_segundos: número de 1 a 86400 esperado"},
        {R"({"fila": {"max": 1}})", "fila: chave desconhecida \"max\""},
        {R"({"conexoes": {"maximo": 0}})", "conexoes.maximo: número de 1 a 10000 esperado"},
        {R"({"conexoes": {"por_endereco": 10001}})", "conexoes.por_endereco: número de 1 a 10000 esperado"},
        {R"({"conexoes": {"sem_requisicao": 0}})", "conexoes.sem_requisicao: número de 1 a 100000 esperado"},
        {R"({"conexoes": {"cabecalhos_segundos": 3601}})", "conexoes.cabecalhos_segundos: número de 1 a 3600 esperado"},
        {R"({"conexoes": {"timeout_segundos": 0}})", "conexoes.timeout_segundos: número de 1 a 3600 esperado"},
        {R"({"conexoes": {"tempo": 1}})", "conexoes: chave desconhecida \"tempo\""},
        {R"({"saude": {"intervalo_minutos": 0.001}})",
         "saude.intervalo_minutos: 0 (desligado) ou de 0.01 a 1440 minutos esperado"},
        {R"({"saude": {"intervalo_minutos": 1441}})",
         "saude.intervalo_minutos: 0 (desligado) ou de 0.01 a 1440 minutos esperado"},
        {R"({"saude": {"intervalo_minutos": "10"}})",
         "saude.intervalo_minutos: 0 (desligado) ou de 0.01 a 1440 minutos esperado"},
        {R"({"saude": {"minutos": 1}})", "saude: chave desconhecida \"minutos\""},
        {R"({"arquivo": ["x"]})", "arquivo: texto esperado"},
        {R"({"codigo_ativacao_arquivo": 1})", "codigo_ativacao_arquivo: texto esperado"},
        {R"({"codigo": "x"})", "configuração: chave desconhecida \"codigo\""},
        {R"({"tls": {"cert": "x"}})", "tls: chave desconhecida \"cert\""},
        {R"({"compat": {"cliente": {}}})", "compat: chave desconhecida \"cliente\""},
        {R"({"escuta": "127.0.0.1:1"})", "escuta: sem \"tls\" não há onde escutar (o modo sem TLS é \"compat\")"},
        {R"({"diario.dias": 5})", "configuração: chave desconhecida \"diario.dias\""},
        {R"({"diario": {"dias.x": 5}})", "diario: chave desconhecida \"dias.x\""},
        {"[]", "configuração: objeto JSON esperado"},
    };
    // The whole message is compared, so a change of wording or range in the loader has to be made
    // here too.
    for (const auto &[json, message] : cases) EXPECT_EQ(refusal(json), message) << json;
}

// Each key alone in a file, at each of its bounds: taken into its own member
// and no other (a row bound to another key's member shows here).
TEST(HubConfig, EachKeyAtItsBoundsGoesToItsOwnMember) {
    ScratchDir dir(ScratchDir::Enter::no);
    const hub::Settings defaults;
    for (const hub::SettingRow &row : hub::SETTINGS) {
        // Stays empty for sections and other structured rows, which are therefore not loaded on
        // their own. Integer bounds are cast so that the file holds 1 and not 1.0. An interval
        // that can be off is also tried at 0, which lies outside its low to high range.
        std::vector<nlohmann::json> values;
        if (row.kind == hub::SettingKind::Text) values = {"outro/caminho"};
        else if (row.kind == hub::SettingKind::Integer)
            values = {static_cast<long long>(row.low), static_cast<long long>(row.high)};
        else if (row.kind == hub::SettingKind::OffOrMinutes) values = {0, row.low, row.high};
        for (const nlohmann::json &value : values) {
            SCOPED_TRACE(std::string(row.path) + " = " + value.dump());
            // Each value gets a fresh load from a file holding that one key, so nothing carries
            // over from the value before.
            const hub::Settings s = hub::load_settings(dir.write("hub.json", file_with(row.path, value).dump()));
            // Every row is looked at after each load, not just the one set. Rows are told apart by
            // address, which works because both loops take references into the same table.
            for (const hub::SettingRow &other : hub::SETTINGS) {
                if (&other == &row && value.is_string()) {
                    EXPECT_EQ(text_in(s, row), value.get<std::string>());
                } else if (&other == &row) {
                    // A row without a numeric member would give nullopt, which equals no number,
                    // so a wrong kind in the table fails too.
                    EXPECT_EQ(number_in(s, row), value.get<double>());
                } else {
                    // Both readings are compared for each other row. The one that does not fit the
                    // row's type is nullopt on both sides and so equal; the one that fits must
                    // still show the default.
                    EXPECT_EQ(number_in(s, other), number_in(defaults, other)) << other.path;
                    EXPECT_EQ(text_in(s, other), text_in(defaults, other)) << other.path;
                }
            }
        }
    }
}

}  // namespace
}  // namespace ziduve::test
