// Local times for tests that write the device's dates and read them back.
#pragma once

#include <ctime>

namespace ziduve::test {

// The moment of a local date and time (whatever summer time says).
inline std::time_t local_time(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

}  // namespace ziduve::test
