// The date-times of the device's replies: DH_ATUAL, DH_ULTIMA and DH_CFe
// as AAAAMMDDhhmmss, and a date alone, AAAAMMDD (as CERT_VENCIMENTO
// begins), in the local time the device keeps, which is the host's. The
// hub's health and the tool's close-out both read them here.
#pragma once

#include <cctype>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string_view>

namespace ziduve::tools {

// The moment field names (blanks around it allowed; a date alone: its
// midnight); nullopt for anything else, and for a date or time that does
// not exist (a 31 of February, a minute 60).
inline std::optional<std::time_t> device_time(std::string_view field) {
    while (!field.empty() && std::isspace(static_cast<unsigned char>(field.front()))) field.remove_prefix(1);
    while (!field.empty() && std::isspace(static_cast<unsigned char>(field.back()))) field.remove_suffix(1);
    if (field.size() != 8 && field.size() != 14) return std::nullopt;
    if (field.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    auto part = [&](std::size_t at, std::size_t size) {
        int value = 0;
        for (const char c : field.substr(at, size)) value = value * 10 + (c - '0');
        return value;
    };
    std::tm tm{};
    tm.tm_year = part(0, 4) - 1900;
    tm.tm_mon = part(4, 2) - 1;
    tm.tm_mday = part(6, 2);
    if (field.size() == 14) {
        tm.tm_hour = part(8, 2);
        tm.tm_min = part(10, 2);
        tm.tm_sec = part(12, 2);
    }
    tm.tm_isdst = -1;
    const std::tm asked = tm;
    const std::time_t when = std::mktime(&tm);
    // mktime moves a 31 of February into March: such a date is no date.
    if (when == static_cast<std::time_t>(-1) || tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon ||
        tm.tm_mday != asked.tm_mday || tm.tm_min != asked.tm_min || tm.tm_sec != asked.tm_sec)
        return std::nullopt;
    return when;
}

}  // namespace ziduve::tools
