// The fields of a library reply ("123456|06000|Emitido com sucesso|..."),
// as the command-line tool and the hub read them.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ziduve::tools {

// The five fields every reply of the device begins with.
inline constexpr std::size_t COMMON_FIELD_COUNT = 5;

// ConsultarStatusOperacional's fields after the common five, in their order.
inline constexpr std::array<std::string_view, 23> STATUS_FIELDS = {
    "NSERIE",    "TIPO_LAN",  "LAN_IP",       "LAN_MAC",         "LAN_MASK",       "LAN_GW",
    "LAN_DNS_1", "LAN_DNS_2", "STATUS_LAN",   "NIVEL_BATERIA",   "MT_TOTAL",       "MT_USADA",
    "DH_ATUAL",  "VER_SB",    "VER_LAYOUT",   "ULTIMO_CF_E_SAT", "LISTA_INICIAL",  "LISTA_FINAL",
    "DH_CFe",    "DH_ULTIMA", "CERT_EMISSAO", "CERT_VENCIMENTO", "ESTADO_OPERACAO"};

// A status field's position in the reply (NSERIE's is 5): a misspelt name
// does not build.
consteval std::size_t status_field(std::string_view name) {
    for (std::size_t i = 0; i < STATUS_FIELDS.size(); ++i)
        if (STATUS_FIELDS[i] == name) return COMMON_FIELD_COUNT + i;
    throw "not a field of the status reply";
}

// The fields, split at every "|" (a trailing "|" gives an empty last field).
inline std::vector<std::string_view> split_fields(std::string_view reply) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = reply.find('|', start);
        if (bar == std::string_view::npos) {
            fields.push_back(reply.substr(start));
            return fields;
        }
        fields.push_back(reply.substr(start, bar - start));
        start = bar + 1;
    }
}

// The second field when it is a number of one to five digits ("06000");
// empty for the library's own error texts.
inline std::string result_code(std::string_view reply) {
    const std::size_t a = reply.find('|');
    if (a == std::string_view::npos) return {};
    const std::size_t b = reply.find('|', a + 1);
    const std::string_view code = reply.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
    if (code.empty() || code.size() > 5) return {};
    for (const char c : code)
        if (c < '0' || c > '9') return {};
    return std::string(code);
}

// The first field as a session number.
inline std::optional<int> reply_session(std::string_view reply) {
    const std::string_view first = reply.substr(0, reply.find('|'));
    int value = 0;
    auto [ptr, ec] = std::from_chars(first.data(), first.data() + first.size(), value);
    if (first.empty() || ec != std::errc() || ptr != first.data() + first.size()) return std::nullopt;
    return value;
}

}  // namespace ziduve::tools
