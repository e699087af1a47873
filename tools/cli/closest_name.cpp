// The known name most like a typed one, for the tool's suggestions.
#include "closest_name.h"

#include <algorithm>
#include <cctype>

namespace ziduve::cli {

std::string closest_name(std::string_view typed, const std::vector<std::string> &known) {
    auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    std::string best;
    std::size_t best_distance = std::string::npos;
    for (const std::string &name : known) {
        // Levenshtein distance, letters compared without case.
        std::vector<std::size_t> row(name.size() + 1);
        for (std::size_t j = 0; j <= name.size(); ++j) row[j] = j;
        for (std::size_t i = 1; i <= typed.size(); ++i) {
            std::size_t diagonal = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= name.size(); ++j) {
                const std::size_t above = row[j];
                const bool same = lower(typed[i - 1]) == lower(name[j - 1]);
                row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
                diagonal = above;
            }
        }
        if (row[name.size()] < best_distance) {
            best_distance = row[name.size()];
            best = name;
        }
    }
    // Close means a slip of a few letters, not another word.
    const std::size_t allowed = std::max<std::size_t>(2, best.size() / 4);
    return best_distance <= allowed ? best : std::string();
}

}  // namespace ziduve::cli
