// What the library offers its own tests only. They link its objects and run
// many cases in one process, each from the state that a load leaves.
#pragma once

#include <cstdint>

namespace ziduve::test_hooks {

// Puts the port record and the settings back to the zero state that a
// process holds before the load routine runs. A port still held is closed
// first, without a log entry.
void reset_state();

// reset_state(), then logging as a configuration with these LOG_ENABLE,
// LOG_LEVEL and LOG_FILE would leave it.
void reset_state_logging_to(const char *log_file, int32_t enable = 1, int32_t level = 1);

}  // namespace ziduve::test_hooks
