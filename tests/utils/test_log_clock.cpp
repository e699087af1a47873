// The log's timestamps against a clock that the test sets: this program's
// link routes the calendar time that the log reads (time) through
// __wrap_time below, so that a stamp can be asked for across a minute, an
// hour, a day and a year without waiting for them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "utils/utils.h"

extern "C" time_t __real_time(time_t *out);
extern "C" time_t __wrap_time(time_t *out);

namespace {

std::optional<time_t> set_now;

}  // namespace

extern "C" time_t __wrap_time(time_t *out) {
    if (!set_now) return __real_time(out);
    if (out != nullptr) *out = *set_now;
    return *set_now;
}

namespace {

// The stamp is the time of its line, also where the cache of the last
// stamp would be stale: each minute, hour, day and year that begins, and
// a clock set back.
TEST(TimestampClock, EachStampIsTheTimeOfItsLine) {
    setenv("TZ", "UTC0", 1);
    tzset();
    const time_t new_years_eve = 1798761598;  // 2026-12-31 23:59:58 UTC
    const struct {
        time_t at;
        const char *stamp;
    } lines[] = {
        {new_years_eve, "20261231235958"},        {new_years_eve, "20261231235958"},
        {new_years_eve + 1, "20261231235959"},    {new_years_eve + 2, "20270101000000"},
        {new_years_eve + 3, "20270101000001"},    {new_years_eve + 62, "20270101000100"},
        {new_years_eve + 3662, "20270101010100"}, {new_years_eve - 60, "20261231235858"},
        {new_years_eve - 59, "20261231235859"},
    };
    for (const auto &line : lines) {
        set_now = line.at;
        EXPECT_EQ(std::string(ziduve::GetTimeStamp()), line.stamp) << "at " << line.at;
    }
    set_now.reset();
}

}  // namespace
