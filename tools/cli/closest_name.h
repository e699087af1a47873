// The known name most like a typed one: the tool's suggestion for a mistyped
// command and the diagnosis's for a misspelt section or key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ziduve::cli {

// The known name most like the one typed (letters compared without case),
// or empty when none is close: a slip of a few letters, not another word.
std::string closest_name(std::string_view typed, const std::vector<std::string> &known);

}  // namespace ziduve::cli
