// Linked into every test program that uses the rig: its failures become
// test failures, and the test goes on.
#include <gtest/gtest.h>

#include "failure.h"

namespace {

const bool installed = [] {
    ziduve::test::set_failure_reporter([](const std::string &what) { ADD_FAILURE() << what; });
    return true;
}();

}  // namespace
