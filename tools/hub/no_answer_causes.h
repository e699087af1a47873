// Why the device did not answer the hub, told in its log with the causes
// `ziduve` gives after a failed command.
#pragma once

#include <string_view>

namespace ziduve::hub {

// After the library answered command with its text for a port that would
// not open or for a device that did not answer: one line on the error
// output per likely cause, with what to do; nothing for any other reply.
// It reads vezivevi.ini in the current folder leaving the library's error
// callback in place: call it on the thread that calls the library, between
// its calls.
void log_no_answer_causes(std::string_view command, std::string_view reply);

}  // namespace ziduve::hub
