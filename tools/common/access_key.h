// The CF-e access key as the device's replies carry it ("CFe" and 44
// digits: cUF, AAMM, CNPJ, model, the device's serial, nCFe, cNF, check
// digit), and the count of documents waiting for transmission that
// ConsultarStatusOperacional gives as the first and last waiting keys.
// The hub's status page and the tool's close-out both read them here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ziduve::tools {

// The key's 44 digits from a reply's field (blanks around it and a leading
// "CFe" allowed); nullopt for anything else.
inline std::optional<std::string> access_key_digits(std::string_view field) {
    while (!field.empty() && (field.front() == ' ' || field.front() == '\t')) field.remove_prefix(1);
    while (!field.empty() &&
           (field.back() == ' ' || field.back() == '\t' || field.back() == '\r' || field.back() == '\n'))
        field.remove_suffix(1);
    if (field.substr(0, 3) == "CFe") field.remove_prefix(3);
    if (field.size() != 44 || field.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return std::string(field);
}

// Parts of a key of 44 digits (as access_key_digits gives it).
inline long key_receipt_number(std::string_view key) { return std::stol(std::string(key.substr(31, 6))); }
inline std::string key_device_serial(std::string_view key) { return std::string(key.substr(22, 9)); }
inline std::string key_year_month(std::string_view key) { return "20" + std::string(key.substr(2, 4)); }

// CF-e waiting for transmission, from LISTA_INICIAL and LISTA_FINAL: 0 when
// both are blank, nullopt when either is not a key. Receipt numbers run
// from 1 to 999999 and start again.
inline std::optional<long> pending_documents(std::string_view first_field, std::string_view last_field) {
    const bool blank = first_field.find_first_not_of(" \t\r\n") == std::string_view::npos &&
                       last_field.find_first_not_of(" \t\r\n") == std::string_view::npos;
    if (blank) return 0;
    const std::optional<std::string> first = access_key_digits(first_field), last = access_key_digits(last_field);
    if (!first || !last) return std::nullopt;
    const long a = key_receipt_number(*first), b = key_receipt_number(*last);
    return b >= a ? b - a + 1 : b + 999999 - a + 1;
}

}  // namespace ziduve::tools
