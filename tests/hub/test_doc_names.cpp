// The hub's names as the documents spell them: every metric name that a
// page of the tree (README.md, HACKING.md, docs/, the tools' READMEs) writes
// is a family of tools/hub/metrics.h, and every outcome label it writes is a
// row of tools/hub/outcomes.h, so that a renamed series or label fails here
// rather than in a reader's dashboard. An outcome label is written on a line
// that names ziduve_hub_calls_total, or in a code= matcher of a query.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "metrics.h"
#include "outcomes.h"
#include "source_text.h"

namespace ziduve::test {
namespace {

namespace fs = std::filesystem;

// The pages that Docs.RelativeLinksResolve reads, relative to the top.
std::vector<std::string> pages() {
    std::vector<std::string> found = {"README.md", "HACKING.md", "fuzz/README.md"};
    const fs::path top(ZIDUVE_SOURCE_DIR);
    for (const fs::directory_entry &e : fs::directory_iterator(top / "docs"))
        if (e.path().extension() == ".md") found.push_back("docs/" + e.path().filename().string());
    for (const fs::directory_entry &e : fs::directory_iterator(top / "tools"))
        if (fs::exists(e.path() / "README.md")) found.push_back("tools/" + e.path().filename().string() + "/README.md");
    return found;
}

const std::string CALLS = std::string(hub::descriptor(hub::Family::Calls).name);

bool is_metric(const std::string &name) {
    for (const hub::FamilyDescriptor &f : hub::FAMILIES) {
        if (name == f.name) return true;
        if (f.type == std::string_view("histogram"))
            for (const char *suffix : {"_bucket", "_sum", "_count"})
                if (name == std::string(f.name) + suffix) return true;
    }
    return false;
}

bool is_outcome_or_code(const std::string &label) {
    return hub::find_outcome(label) != nullptr || std::regex_match(label, std::regex("[0-9]{5}"));
}

// The outcome labels a line writes: the words in back quotes beside
// ziduve_hub_calls_total, and the values of its code= matchers.
std::vector<std::string> labels_in(const std::string &line) {
    std::vector<std::string> labels;
    if (line.find(CALLS) != std::string::npos) {
        const std::regex quoted("`([a-z]+(-[a-z]+)*)`");
        for (std::sregex_iterator it(line.begin(), line.end(), quoted), end; it != end; ++it)
            labels.push_back((*it)[1]);
    }
    const std::regex matcher("code=~?\"([^\"]*)\"");
    for (std::sregex_iterator it(line.begin(), line.end(), matcher), end; it != end; ++it) {
        std::istringstream alternatives((*it)[1]);
        for (std::string one; std::getline(alternatives, one, '|');) labels.push_back(one);
    }
    return labels;
}

TEST(Docs, MetricNamesAndOutcomeLabelsAreTheHubs) {
    const std::regex metric("ziduve_(hub|sat)_[a-z_]+");
    std::size_t metrics = 0, labels = 0;
    for (const std::string &page : pages()) {
        std::istringstream lines(source_file(page));
        int number = 0;
        for (std::string line; std::getline(lines, line);) {
            ++number;
            const std::string where = page + ":" + std::to_string(number);
            for (std::sregex_iterator it(line.begin(), line.end(), metric), end; it != end; ++it, ++metrics)
                EXPECT_TRUE(is_metric(it->str())) << where << ": no metric " << it->str() << " in tools/hub/metrics.h";
            for (const std::string &label : labels_in(line)) {
                ++labels;
                EXPECT_TRUE(is_outcome_or_code(label))
                    << where << ": no outcome " << label << " in tools/hub/outcomes.h";
            }
        }
    }
    EXPECT_GT(metrics, 0u);
    EXPECT_GT(labels, 0u);
}

// docs/monitoring.md's table of series has a row for every family, and the
// row of ziduve_hub_calls_total names every outcome.
TEST(Docs, TheMonitoringPageShowsEveryMetricAndOutcome) {
    const std::string page = source_file("docs/monitoring.md");
    for (const hub::FamilyDescriptor &f : hub::FAMILIES)
        EXPECT_TRUE(std::regex_search(page, std::regex("\\| .*`" + std::string(f.name) + "[`{]")))
            << "no row of " << f.name;
    const std::size_t row = page.find("| `" + CALLS);
    ASSERT_NE(row, std::string::npos);
    const std::vector<std::string> shown = labels_in(page.substr(row, page.find('\n', row) - row));
    for (const hub::Outcome &o : hub::OUTCOMES)
        EXPECT_NE(std::find(shown.begin(), shown.end(), std::string(o.label)), shown.end()) << o.label;
}

}  // namespace
}  // namespace ziduve::test
