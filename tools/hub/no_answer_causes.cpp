/*
 * Writes the likely causes of a failed command to the error output, one time-stamped line each, as
 * the shared diagnosis finds them.
 */
#include "no_answer_causes.h"

#include <cstdio>
#include <string>

#include "device_line.h"
#include "diagnose_checks.h"

namespace ziduve::hub {

void log_no_answer_causes(std::string_view command, std::string_view reply) {
    for (const std::string &line : cli::failure_causes(command, reply, cli::ReaderCallback::Leave))
        std::fprintf(stderr, "%s ziduve-hub: %s\n", utc_now().c_str(), line.c_str());
}

}  // namespace ziduve::hub
