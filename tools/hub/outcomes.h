// The outcomes of a call that are the hub's own words, one row each: the
// label that /metrics, the log and the status page carry, the HTTP answer,
// the manager's words, and whether it counts as the hub's failure (the error
// ratio of the status page and of the alert rules). Every other outcome is
// the device's result code, answered as it came.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "call.h"

namespace ziduve::hub {

struct Outcome {
    CallResult::Status status;  // Done: a library text in place of the device's reply
    std::string_view label;
    int http_status;            // 200: the reply is answered as usual
    std::string_view answer;    // the answer's "erro" (none with 200)
    std::string_view in_words;  // the status page's
    bool hub_error;             // counted in the error ratio
};

inline constexpr std::array<Outcome, 6> OUTCOMES{{
    {CallResult::Status::Done, "erro-biblioteca", 200, "", "sem resposta do SAT", true},
    {CallResult::Status::QueueFull, "fila-cheia", 503, "fila do SAT cheia; tente de novo em instantes", "fila cheia",
     true},
    {CallResult::Status::WaitedTooLong, "espera-esgotada", 503,
     "tempo de espera na fila do SAT esgotado; o comando não foi enviado", "espera esgotada", true},
    // A stop is asked for: no failure of the hub's.
    {CallResult::Status::Stopping, "parando", 503, "o hub está parando; o comando não foi enviado", "hub parando",
     false},
    {CallResult::Status::JournalFailed, "diario-falhou", 503,
     "o diário do hub não pôde ser gravado; o comando não foi enviado", "diário não gravado", true},
    {CallResult::Status::Internal, "erro-interno", 500, "erro interno do hub", "erro interno do hub", true},
}};

// The row of a status; for Done, the library text's.
constexpr const Outcome &outcome_of(CallResult::Status status) {
    for (const Outcome &o : OUTCOMES)
        if (o.status == status) return o;
    return OUTCOMES.back();  // every status has a row (checked below)
}

constexpr bool every_status_has_its_row() {
    using S = CallResult::Status;
    for (const S s : {S::Done, S::QueueFull, S::WaitedTooLong, S::Stopping, S::JournalFailed, S::Internal}) {
        int rows = 0;
        for (const Outcome &o : OUTCOMES) rows += o.status == s;
        if (rows != 1) return false;
    }
    return true;
}
static_assert(every_status_has_its_row(), "OUTCOMES: one row for each CallResult::Status");

// A library text in place of the device's reply.
inline constexpr std::string_view LIBRARY_ERROR = outcome_of(CallResult::Status::Done).label;

// nullptr for a label that is not the hub's (a result code).
constexpr const Outcome *find_outcome(std::string_view label) {
    for (const Outcome &o : OUTCOMES)
        if (o.label == label) return &o;
    return nullptr;
}

// The call's outcome in one word: the reply's result code, LIBRARY_ERROR for
// a library text, or the hub's reason ("fila-cheia", "diario-falhou", ...).
inline std::string outcome_label(const CallResult &result) {
    if (result.status == CallResult::Status::Done && !result.code.empty()) return result.code;
    return std::string(outcome_of(result.status).label);
}

// Whether the label is one of the hub's failures, not a device's answer.
constexpr bool is_hub_error(std::string_view label) {
    const Outcome *o = find_outcome(label);
    return o != nullptr && o->hub_error;
}

}  // namespace ziduve::hub
