// The hub's names as the documents spell them: every metric name that a
// page of the tree (README.md, HACKING.md, docs/, the tools' READMEs) writes
// is a family of tools/hub/metrics.h, and every outcome label it writes is a
// row of tools/hub/outcomes.h, so that a renamed series or label fails here
// rather than in a reader's dashboard. An outcome label is written on a line
// that names ziduve_hub_calls_total, or in a code= matcher of a query.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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

bool all_of_chars(const std::string &word, const char *chars) {
    return !word.empty() && word.find_first_not_of(chars) == std::string::npos;
}

bool is_outcome_or_code(const std::string &label) {
    return hub::find_outcome(label) != nullptr || (label.size() == 5 && all_of_chars(label, "0123456789"));
}

// The outcome labels a line writes: the lower-case words in back quotes
// beside ziduve_hub_calls_total, and the values of its code= matchers.
std::vector<std::string> labels_in(const std::string &line) {
    std::vector<std::string> labels;
    if (line.find(CALLS) != std::string::npos)
        for (const std::string &span : back_quoted(line))
            if (all_of_chars(span, "abcdefghijklmnopqrstuvwxyz-")) labels.push_back(span);
    for (std::size_t at = line.find("code="); at != std::string::npos; at = line.find("code=", at + 1)) {
        std::size_t open = at + 5;
        if (open < line.size() && line[open] == '~') ++open;
        if (open >= line.size() || line[open] != '"') continue;
        const std::size_t close = line.find('"', open + 1);
        std::istringstream alternatives(line.substr(open + 1, close - open - 1));
        for (std::string one; std::getline(alternatives, one, '|');) labels.push_back(one);
    }
    return labels;
}

// The ziduve_hub_... and ziduve_sat_... names of a line.
std::vector<std::string> metrics_in(const std::string &line) {
    std::vector<std::string> names;
    for (std::size_t at = line.find("ziduve_"); at != std::string::npos; at = line.find("ziduve_", at + 1)) {
        if (line.compare(at, 11, "ziduve_hub_") != 0 && line.compare(at, 11, "ziduve_sat_") != 0) continue;
        const std::size_t end = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", at);
        names.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end;
    }
    return names;
}

TEST(Docs, MetricNamesAndOutcomeLabelsAreTheHubs) {
    std::size_t metrics = 0, labels = 0;
    for (const std::string &page : pages()) {
        std::istringstream lines(source_file(page));
        int number = 0;
        for (std::string line; std::getline(lines, line);) {
            ++number;
            const std::string where = page + ":" + std::to_string(number);
            for (const std::string &name : metrics_in(line)) {
                ++metrics;
                EXPECT_TRUE(is_metric(name)) << where << ": no metric " << name << " in tools/hub/metrics.h";
            }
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
    std::vector<std::string> rows;  // the series the table's rows name
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("| `", 0) == 0)
            for (const std::string &name : metrics_in(line.substr(0, line.find(" |", 2)))) rows.push_back(name);
    for (const hub::FamilyDescriptor &f : hub::FAMILIES)
        EXPECT_NE(std::find(rows.begin(), rows.end(), std::string(f.name)), rows.end()) << "no row of " << f.name;
    const std::size_t row = page.find("| `" + CALLS);
    ASSERT_NE(row, std::string::npos);
    const std::vector<std::string> shown = labels_in(page.substr(row, page.find('\n', row) - row));
    for (const hub::Outcome &o : hub::OUTCOMES)
        EXPECT_NE(std::find(shown.begin(), shown.end(), std::string(o.label)), shown.end()) << o.label;
}

}  // namespace
}  // namespace ziduve::test
