/*
 * Sends failure messages to one replaceable handler shared process-wide.
 */
#include "failure.h"

#include <cstdio>
#include <cstdlib>

namespace ziduve::test {

namespace {

void stop(const std::string &what) {
    std::fprintf(stderr, "rig: %s\n", what.c_str());
    std::abort();
}

FailureReporter reporter = stop;

}  // namespace

// Null reinstates stop, so report_failure needs no check.
void set_failure_reporter(FailureReporter r) { reporter = r != nullptr ? r : stop; }

// Returns to the caller if the installed reporter does; stop aborts instead.
void report_failure(const std::string &what) { reporter(what); }

}  // namespace ziduve::test
