// The port manager's tests start from a record with no port and logging on
// into dir/lib.log, as after a load with such a configuration.
#pragma once

#include <cstdio>
#include <string>

#include "commusb/commusb.h"
#include "utils/utils.h"

inline void reset_with_log_in(const std::string &dir) {
    ziduve::comm_config = ziduve::CommConfig{};
    ziduve::config = ziduve::LibConfig{};
    ziduve::config.log_enable = 1;
    ziduve::config.log_level = 1;
    std::snprintf(ziduve::config.log_file, sizeof ziduve::config.log_file, "%s/lib.log", dir.c_str());
}
