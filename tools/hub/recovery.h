// What the hub does after a call's first attempt, on the device thread: a
// device that answered busy is asked again, after a short pause; a fiscal
// call whose reply never came is asked back from the device by its session,
// so that the checkout learns whether the sale or cancellation was done.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "device_line.h"
#include "journal.h"

namespace ziduve::hub {

struct FollowUpLimits {
    int busy_retries = 4;                           // at most this many resends
    std::chrono::milliseconds first_pause{250};     // doubled after each resend
    std::chrono::milliseconds busy_budget{10'000};  // no resend starts later than this after the call came in
};

// The command's "SAT em processamento. Tente novamente." (xx098).
bool is_busy(std::string_view code);

// Resends a busy call, then asks back a lost reply of a method that
// recovers_lost_reply. Changes
// result.reply, result.code, result.session (the last attempt's) and
// result.recovered; leaves result.status and result.from_journal unchanged.
// next_session draws a fresh session number for each further device call.
// Returns what the journal records of it.
CallNotes follow_up(const Call &call, const std::string &activation_code, CallResult &result,
                    const std::function<int()> &next_session, const FollowUpLimits &limits = {});

}  // namespace ziduve::hub
