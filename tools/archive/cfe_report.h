// The archive as a page for a shop owner and an accountant: `ziduve
// arquivo relatorio`. One self-contained HTML file (inline CSS and SVG, no
// script), readable on screen and printed.
#pragma once

#include <filesystem>
#include <string>

#include "cfe_verify.h"

namespace ziduve::archive {

// The page for a checked archive: per month and device the sales, the
// cancellations and their values, the problems found in that month; a
// bar chart of the monthly net totals; each device's series; every problem.
// `generated_at` is shown as the page's date (e.g. "2027-01-04 11:58").
std::string report_page(const std::filesystem::path &folder, const VerifyReport &report,
                        const std::string &generated_at);

// "R$ 1.234,56" for cents.
std::string format_reais(long long cents);

}  // namespace ziduve::archive
