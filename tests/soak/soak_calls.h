// The soak run's calls of the sixteen commands, their arguments varied as a
// till varies them: sales of every size up to the largest the library sends
// whole, wrong codes, unknown sessions, invalid settings.
#pragma once

#include <cstddef>
#include <random>

#include "library.h"
#include "soak_device.h"
#include "test_constants.h"

namespace ziduve::soak {

inline constexpr std::size_t LARGEST_SALE = 1048575;  // the longest document the library sends whole
inline constexpr std::size_t LARGEST_TEST_SALE = 512 * 1024;
using test::EMERGENCY_CODE;

// Calls the command for session with arguments drawn from rng, and keeps
// in args those that decide the answer. opening: the run's opening, where
// the documents are the largest; step numbers the new activation codes.
// Returns what the library returned.
const char *call_command(ziduve::test::Library &lib, Command c, int session, const DeviceModel &device, bool opening,
                         long step, std::mt19937 &rng, CallArguments &args);

}  // namespace ziduve::soak
