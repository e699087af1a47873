#include "recovery.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "reply_fields.h"

namespace ziduve::hub {

namespace {

constexpr const char *NO_TEXT = "Erro: a biblioteca recusou o comando (resultado NULL).";

// One device call of a method with these fields; the reply and its code.
void attempt(const Method &method, int session, const std::string &activation_code, const Fields &fields,
             std::string &reply, std::string &code) {
    const char *text = call_device(method, session, activation_code, fields);
    reply = text ? text : NO_TEXT;
    code = tools::result_code(reply);
}

// Resends while the device answers busy, within the limits; the resends made.
int resend_while_busy(const Method &method, const std::string &activation_code, const Fields &fields,
                      std::chrono::steady_clock::time_point received, const FollowUpLimits &limits,
                      const std::function<int()> &next_session, const std::function<bool(int)> &on_resend, int &session,
                      std::string &reply, std::string &code) {
    int resends = 0;
    std::chrono::milliseconds pause = limits.first_pause;
    while (is_busy(code) && resends < limits.busy_retries &&
           std::chrono::steady_clock::now() + pause <= received + limits.busy_budget) {
        std::this_thread::sleep_for(pause);
        pause *= 2;
        const int next = next_session();
        if (on_resend && !on_resend(next)) break;
        session = next;
        attempt(method, session, activation_code, fields, reply, code);
        ++resends;
    }
    return resends;
}

}  // namespace

bool is_busy(std::string_view code) { return code.size() == 5 && code.substr(2) == "098"; }

StoredReply ask_stored_reply(int session, const std::string &activation_code, const std::function<int()> &next_session,
                             const FollowUpLimits &limits) {
    // The lost reply may still come, while the query waits: the library
    // takes it as the query's answer (it carries the session asked about,
    // which a session query accepts), raw as it came off the line. The
    // stored reply does not change, so an answer is taken once two queries
    // agree on it; the late reply comes once.
    const Method &query = method_named("consultarnumerosessao");
    Fields asked;
    asked.set("numero_sessao", {std::to_string(session), session});
    std::vector<std::string> answers;
    StoredReply out;
    bool agreed = false;
    int failures = 0;
    for (int round = 0; round < 4 && !agreed && failures < 2; ++round) {
        int query_session = next_session();
        attempt(query, query_session, activation_code, asked, out.reply, out.code);
        resend_while_busy(query, activation_code, asked, std::chrono::steady_clock::now(), limits, next_session, {},
                          query_session, out.reply, out.code);
        if (out.code.empty()) {
            ++failures;  // the device could not be asked; twice is enough to give up
            continue;
        }
        // Compared behind the session: a "no such session" answer carries the query's own.
        const std::string tail = out.reply.substr(std::min(out.reply.find('|'), out.reply.size()));
        agreed = std::find(answers.begin(), answers.end(), tail) != answers.end();
        answers.push_back(tail);
    }
    if (!agreed) out.code.clear();
    return out;
}

CallNotes follow_up(const Call &call, const std::string &activation_code, CallResult &result,
                    const std::function<int()> &next_session, const std::function<bool(int)> &on_resend,
                    const FollowUpLimits &limits) {
    CallNotes notes;
    const int first_session = result.session;
    notes.busy_retries = resend_while_busy(*call.method, activation_code, call.fields, call.received, limits,
                                           next_session, on_resend, result.session, result.reply, result.code);

    // A library text in place of a reply: the device may have done the work
    // and its answer been lost on the way. It keeps the reply by session.
    if (!result.code.empty() || !call.method->recovers_lost_reply) {
        if (result.session != first_session) notes.session = result.session;
        return notes;
    }
    const StoredReply stored = ask_stored_reply(result.session, activation_code, next_session, limits);
    if (!stored.code.empty() && tools::reply_session(stored.reply) == result.session) {
        // The stored reply of the lost call itself.
        result.reply = stored.reply;
        result.code = stored.code;
        result.recovered = true;
        notes.recovery = "recuperada";
    } else {
        // 11003: the device has no such session, so it did not do the call.
        notes.recovery = stored.code == "11003" ? "verificada" : "nao_verificada";
    }
    std::fprintf(stderr, "%s caixa=%d metodo=%.*s sessao=%d resposta_perdida=%s\n", utc_now().c_str(), call.checkout,
                 static_cast<int>(call.method->name.size()), call.method->name.data(), result.session,
                 notes.recovery.c_str());
    if (result.session != first_session) notes.session = result.session;
    return notes;
}

Settled settle_interrupted_calls(Journal &journal, const std::string &activation_code,
                                 const std::function<int()> &next_session, const FollowUpLimits &limits) {
    Settled settled;
    bool device_answers = true;
    for (const JournalEntry &call : journal.unsettled_fiscal_calls()) {
        // A device that could not be asked about one call is not asked about
        // the rest: each query would wait out its timeout before the hub serves.
        if (!device_answers) {
            ++settled.left;
            continue;
        }
        FinishedCall done;
        done.id = call.id;
        done.notes.busy_retries = static_cast<int>(call.sessions.size()) - 1;
        bool asked_all = true;
        for (auto it = call.sessions.rbegin(); it != call.sessions.rend() && done.notes.recovery.empty(); ++it) {
            const StoredReply stored = ask_stored_reply(*it, activation_code, next_session, limits);
            if (stored.code == "11003") continue;  // the device has no such session
            if (stored.code.empty() || tools::reply_session(stored.reply) != *it) {
                asked_all = false;
                break;
            }
            done.reply = stored.reply;
            done.code = stored.code;
            done.notes.recovery = "recuperada";
            done.notes.session = *it;
            done.archive_pending = stored.code == "06000" || stored.code == "07000";
        }
        if (done.notes.recovery.empty()) {
            if (!asked_all) {
                device_answers = false;
                ++settled.left;
                std::fprintf(stderr,
                             "%s ziduve-hub: caixa=%d metodo=%s sessao=%d interrompida e ainda não resolvida: o SAT "
                             "não respondeu à consulta; ziduve-hub verificar a aponta\n",
                             utc_now().c_str(), call.checkout, call.method.c_str(), call.session);
                continue;
            }
            std::string sessions;
            for (const int s : call.sessions) sessions += (sessions.empty() ? "" : ", ") + std::to_string(s);
            done.reply = std::string("Erro: o hub foi interrompido durante o comando; o SAT informou não ter ") +
                         (call.sessions.size() > 1 ? "as sessões " : "a sessão ") + sessions +
                         ", portanto não o executou.";
            done.notes.recovery = "verificada";
        }
        journal.commit_replies({done});
        ++(done.notes.recovery == "recuperada" ? settled.recovered : settled.not_done);
        std::fprintf(stderr, "%s caixa=%d metodo=%s sessao=%d interrompida resolvida=%s codigo=%s\n", utc_now().c_str(),
                     call.checkout, call.method.c_str(), done.notes.session ? done.notes.session : call.session,
                     done.notes.recovery.c_str(), done.code.empty() ? "-" : done.code.c_str());
    }
    return settled;
}

}  // namespace ziduve::hub
