// The example documents under examples/, as the command tests send them.
#pragma once

#include <string>

#include "scratch_dir.h"

inline std::string sample(const char *name) {
    return ziduve::test::read_file(std::string(ZIDUVE_EXAMPLES_DIR) + "/" + name);
}
