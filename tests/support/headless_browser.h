// Headless Chromium, for the tests of a page as a browser renders it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ziduve::test {

// The command that runs Chromium headless (for at most 60 s) with a profile
// of its own under dir/chromium, a window of window_size ("1000,1400") and
// mode (--dump-dom, --screenshot=FILE); the page's address goes last.
std::vector<std::string> headless_chromium(const std::filesystem::path &dir, const std::string &window_size,
                                           const std::string &mode);

// Why Chromium cannot render a page of its own here (for a skipped test);
// empty when it can. Runs it in dir.
std::string chromium_unavailable(const std::filesystem::path &dir);

}  // namespace ziduve::test
