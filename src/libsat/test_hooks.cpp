/*
 * Returns the library's global port record and settings to zero between test cases, optionally
 * filling in logging fields afterwards.
 */
#include "libsat/test_hooks.h"

#include <cstdio>

#include "commusb/commusb.h"
#include "serial/serial.h"
#include "utils/utils.h"

namespace ziduve::test_hooks {

void reset_state() {
    // Close before clearing, or the handle is lost with its slot still taken.
    if (comm_config.handle != nullptr) close_serial(comm_config.handle);
    comm_config = CommConfig{};
    config = LibConfig{};
}

void reset_state_logging_to(const char *log_file, int32_t enable, int32_t level) {
    reset_state();
    config.log_enable = enable;
    config.log_level = level;
    std::snprintf(config.log_file, sizeof config.log_file, "%s", log_file);
}

}  // namespace ziduve::test_hooks
