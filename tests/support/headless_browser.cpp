#include "headless_browser.h"

#include "process.h"

namespace ziduve::test {

std::vector<std::string> headless_chromium(const std::filesystem::path &dir, const std::string &window_size,
                                           const std::string &mode) {
    return {"timeout",
            "60",
            "chromium",
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--no-first-run",
            "--disable-extensions",
            "--user-data-dir=" + (dir / "chromium").string(),
            "--window-size=" + window_size,
            mode};
}

std::string chromium_unavailable(const std::filesystem::path &dir) {
    std::vector<std::string> probe = headless_chromium(dir, "390,844", "--dump-dom");
    probe.push_back("data:text/html,<p>pronto</p>");
    const ProgramRun started = run_program(probe, dir, {}, "chromium-probe");
    if (started.out.find("pronto") != std::string::npos) return "";
    return "chromium cannot start here (status " + std::to_string(started.status) + "): " + started.err.substr(0, 300);
}

}  // namespace ziduve::test
