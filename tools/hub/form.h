// Form bodies (application/x-www-form-urlencoded) read the way browsers and
// HTTP clients write them: pairs split at "&", each at its first "=", "+"
// as a space, %XX decoded once, nothing trimmed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ziduve::hub {

// The pairs in their order; empty pieces between "&" are skipped, a piece
// without "=" is a name with an empty value.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);

// "+" as a space and each %XX (two hex digits) as its byte; any other "%"
// stays as it is.
std::string decode_form_component(std::string_view text);

// Whether a Content-Type names the form encoding (any case, parameters
// such as "; charset=UTF-8" allowed).
bool is_form_content_type(std::string_view content_type);

}  // namespace ziduve::hub
