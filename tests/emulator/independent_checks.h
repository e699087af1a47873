// What the emulator's tests compute of the device's replies on their own,
// independently of the emulator.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sat_test {

// Strict Base64 (RFC 4648).
std::optional<std::string> base64_decode(std::string_view text);
// Check digit of an access key.
int key_check_digit(std::string_view digits43);

}  // namespace sat_test
