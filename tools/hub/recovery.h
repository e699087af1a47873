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
// next_session draws a fresh session number for each further device call;
// on_resend hears each resend's session before the resend goes to the
// device, and a false from it ends the resends (the session could not be
// recorded). Returns what the journal records of it.
CallNotes follow_up(const Call &call, const std::string &activation_code, CallResult &result,
                    const std::function<int()> &next_session, const std::function<bool(int)> &on_resend,
                    const FollowUpLimits &limits = {});

// The device's stored reply of `session`, asked with ConsultarNumeroSessao
// until two answers agree (a late reply of the lost call may be taken for
// the first): the reply and its code, the code empty when the device could
// not be asked or its answers did not agree.
struct StoredReply {
    std::string reply;
    std::string code;
};
StoredReply ask_stored_reply(int session, const std::string &activation_code, const std::function<int()> &next_session,
                             const FollowUpLimits &limits = {});

// At start, before the hub serves: each sale and cancellation that a crash
// left without a reply is settled by asking the device for each of its
// sessions, newest first. The first session the device has a reply of is
// what it did: the call is journaled with that reply as recovered (its
// document then goes to the archive). When the device has none of them, the
// call is journaled as verified not done, with a text that says so. A call
// the device could not be asked about stays unsettled (verificar names it).
// Returns the calls settled and those left.
struct Settled {
    int recovered = 0, not_done = 0, left = 0;
};
Settled settle_interrupted_calls(Journal &journal, const std::string &activation_code,
                                 const std::function<int()> &next_session, const FollowUpLimits &limits = {});

}  // namespace ziduve::hub
