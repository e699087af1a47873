// How the rig reports a step that went wrong (a library that did not load,
// a request that never reached the device, a log line without its
// timestamp). A test program hands the report to GoogleTest and goes on
// (report_to_gtest.cpp); any other program, a benchmark, stops: its figures
// would mean nothing.
#pragma once

#include <string>

namespace ziduve::test {

using FailureReporter = void (*)(const std::string &what);

// Null puts the default back: the report on standard error, then abort().
void set_failure_reporter(FailureReporter reporter);
void report_failure(const std::string &what);

}  // namespace ziduve::test
