// One hub per journal: an exclusive lock held for the hub's life on a file
// beside the journal ("<journal>.lock"), which holds the holder's pid.
#pragma once

#include <string>

#include "pid_lock.h"

namespace ziduve::hub {

class InstanceLock {
public:
    // ConfigError when another process holds the lock (naming its pid) or
    // the lock file cannot be made.
    explicit InstanceLock(const std::string &journal_file);

private:
    tools::PidLock lock_;
};

}  // namespace ziduve::hub
