// Idempotent calls: a call that carries a key is made once. A repeat from
// the same checkout with the same key gets the first call's answer (waiting
// for it while the first still runs), from memory while it runs and from
// the journal afterwards, as long as the journal keeps the call; the same
// key with another request is refused.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device_line.h"
#include "journal.h"
#include "methods.h"

namespace ziduve::hub {

inline constexpr const char *IDEMPOTENCY_HEADER = "Idempotency-Key";
inline constexpr const char *IDEMPOTENCY_FIELD = "chave_idempotencia";  // for clients that cannot set headers
inline constexpr std::size_t IDEMPOTENCY_KEY_MAX = 255;

// The key of a request from the values given for it (header and field
// together); an empty key when none was given. A problem for a bad key, or
// for two that differ.
struct KeyOrProblem {
    std::string key;
    std::optional<Refusal> problem;
};
KeyOrProblem idempotency_key(const std::vector<std::string> &given);

// A digest of what a call asks for: the method and its fields, less the
// secret ones (a digest of a short secret would give it away).
std::string request_fingerprint(const Method &method, const Fields &fields);

struct IdempotentOutcome {
    enum class Kind {
        Made,         // the call was run now
        Repeated,     // a repeat: the first call's result
        Conflict,     // the key was used with another request
        Interrupted,  // the first call has no journaled reply (a crash); result.sessions are its sessions
        Failed,       // the journal could not be read
    };
    Kind kind = Kind::Made;
    CallResult result;  // result.session: the one that answered (Interrupted: the last one tried)
};

class IdempotentCalls {
public:
    explicit IdempotentCalls(Journal &journal) : journal_(journal) {}

    // Runs `run` unless the checkout already made (or is making) the call
    // with this key; run's call must journal key, so that repeats find it
    // after the run.
    IdempotentOutcome run_once(int checkout, const CallKey &key, const std::function<CallResult()> &run);

private:
    struct Running {
        std::string fingerprint;
        bool done = false;
        CallResult result;
    };
    Journal &journal_;
    std::mutex mutex_;
    std::condition_variable finished_;
    std::map<std::pair<int, std::string>, std::shared_ptr<Running>> running_;
};

}  // namespace ziduve::hub
