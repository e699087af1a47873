/*
 * Lets a call that carries a key run once for its checkout and answers repeats without running it
 * again. idempotency_key() settles which key a request has, request_fingerprint() reduces what it
 * asks for to a digest, and run_once() looks the pair up, first among the calls now running, then
 * in the journal. mutex_ covers both lookups and the entry into running_, but is released while
 * the call itself runs, so that calls with other keys go on meanwhile.
 */
#include "idempotency.h"

#include <openssl/evp.h>

#include <cstdio>

#include "config.h"
#include "reply_fields.h"

namespace ziduve::hub {

KeyOrProblem idempotency_key(const std::vector<std::string> &given) {
    KeyOrProblem out;
    for (const std::string &key : given) {
        bool visible = !key.empty() && key.size() <= IDEMPOTENCY_KEY_MAX;
        // Space and DEL are refused, and so is any byte from 0x80 up, such as those of an accented
        // letter in UTF-8.
        for (const unsigned char c : key) visible = visible && c > 0x20 && c < 0x7F;
        if (!visible) {
            out.problem = Refusal{400, "a chave de idempotência deve ter de 1 a " +
                                           std::to_string(IDEMPOTENCY_KEY_MAX) +
                                           " caracteres ASCII visíveis, sem espaços"};
            return out;
        }
        // The same key given twice is accepted. When two differ, out.key still holds the first
        // one, so problem has to be looked at before key.
        if (!out.key.empty() && out.key != key) {
            out.problem = Refusal{400, "foram enviadas chaves de idempotência diferentes (cabeçalho " +
                                           std::string(IDEMPOTENCY_HEADER) + " e campo " + IDEMPOTENCY_FIELD +
                                           "); envie uma só"};
            return out;
        }
        out.key = key;
    }
    return out;
}

std::string request_fingerprint(const Method &method, const Fields &fields) {
    // Each part with its length, so that no two requests spell the same bytes.
    std::string text;
    // "ab" and "c" give "2:ab1:c", while "a" and "bc" give "1:a2:bc".
    auto part = [&](std::string_view value) {
        text += std::to_string(value.size());
        text += ':';
        text += value;
    };
    part(method.name);
    // The method's own field order is used, not the request's. Fingerprints are stored in the
    // journal, so another order or spelling here would turn repeats of calls already kept into
    // conflicts.
    for (const FieldRule &rule : method.fields) {
        if (rule.kind == FieldKind::Secret) continue;
        const FieldValue *value = fields.find(rule.name);
        // An absent field adds nothing, while an empty one adds its name and "0:", so the two
        // differ.
        if (value == nullptr) continue;
        part(rule.name);
        part(value->text);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 indisponível");
    return to_hex(digest, size);
}

// The key must not be empty, or all keyless calls of a checkout would share one entry in running_.
IdempotentOutcome IdempotentCalls::run_once(int checkout, const CallKey &key, const std::function<CallResult()> &run) {
    using Kind = IdempotentOutcome::Kind;
    const auto id = std::make_pair(checkout, key.key);
    std::unique_lock lock(mutex_);
    if (auto it = running_.find(id); it != running_.end()) {
        // The shared pointer keeps the result alive for this waiter after the first call erases
        // its entry from the map.
        const std::shared_ptr<Running> first = it->second;
        if (first->fingerprint != key.fingerprint) return {Kind::Conflict, {}};
        finished_.wait(lock, [&] { return first->done; });
        return {Kind::Repeated, first->result};
    }
    // Not running: made before, if the journal has it. Looked up under the
    // lock, so that no second run can start in between.
    std::optional<JournalEntry> made;
    try {
        made = journal_.by_key(checkout, key.key);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s ziduve-hub: %s\n", utc_now().c_str(), e.what());
        // Without the journal's answer the call may have been made before, so it is not run.
        return {Kind::Failed, {}};
    }
    if (made) {
        if (made->fingerprint != key.fingerprint) return {Kind::Conflict, {}};
        IdempotentOutcome out{Kind::Repeated, {}};
        out.result.session = made->session;
        out.result.sessions = made->sessions;
        if (made->state != "respondida" || !made->reply) {
            out.kind = Kind::Interrupted;
            return out;
        }
        out.result.reply = *made->reply;
        out.result.code = tools::result_code(out.result.reply);
        out.result.recovered = made->recovery == "recuperada";
        return out;
    }

    auto mine = std::make_shared<Running>();
    mine->fingerprint = key.fingerprint;
    running_.emplace(id, mine);
    lock.unlock();
    CallResult result;
    try {
        result = run();
    } catch (...) {
        // An exception becomes a result, so that the entry is still marked done and erased below;
        // otherwise its waiters would sleep on.
        result.status = CallResult::Status::Internal;
    }
    lock.lock();
    // From here on a repeat finds the call in the journal (or, for a call
    // that was not made, runs it).
    mine->result = result;
    mine->done = true;
    running_.erase(id);
    finished_.notify_all();
    return {Kind::Made, std::move(result)};
}

}  // namespace ziduve::hub
