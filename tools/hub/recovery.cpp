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
                      const std::function<int()> &next_session, int &session, std::string &reply, std::string &code) {
    int resends = 0;
    std::chrono::milliseconds pause = limits.first_pause;
    while (is_busy(code) && resends < limits.busy_retries &&
           std::chrono::steady_clock::now() + pause <= received + limits.busy_budget) {
        std::this_thread::sleep_for(pause);
        pause *= 2;
        session = next_session();
        attempt(method, session, activation_code, fields, reply, code);
        ++resends;
    }
    return resends;
}

}  // namespace

bool is_busy(std::string_view code) { return code.size() == 5 && code.substr(2) == "098"; }

CallNotes follow_up(const Call &call, const std::string &activation_code, CallResult &result,
                    const std::function<int()> &next_session, const FollowUpLimits &limits) {
    CallNotes notes;
    const int first_session = result.session;
    notes.busy_retries = resend_while_busy(*call.method, activation_code, call.fields, call.received, limits,
                                           next_session, result.session, result.reply, result.code);

    // A library text in place of a reply: the device may have done the work
    // and its answer been lost on the way. It keeps the reply by session.
    if (!result.code.empty() || !call.method->recovers_lost_reply) {
        if (result.session != first_session) notes.session = result.session;
        return notes;
    }
    // The lost reply may still come, while the query waits: the library
    // takes it as the query's answer (it carries the session asked about,
    // which a session query accepts), raw as it came off the line. The
    // stored reply does not change, so an answer is taken once two queries
    // agree on it; the late reply comes once.
    const Method &query = *find_method("consultarnumerosessao");
    Fields asked;
    asked.set("numero_sessao", {std::to_string(result.session), result.session});
    std::vector<std::string> answers;
    std::string reply, code;
    bool agreed = false;
    int failures = 0;
    for (int round = 0; round < 4 && !agreed && failures < 2; ++round) {
        int query_session = next_session();
        attempt(query, query_session, activation_code, asked, reply, code);
        resend_while_busy(query, activation_code, asked, std::chrono::steady_clock::now(), limits, next_session,
                          query_session, reply, code);
        if (code.empty()) {
            ++failures;  // the device could not be asked; twice is enough to give up
            continue;
        }
        // Compared behind the session: a "no such session" answer carries the query's own.
        const std::string tail = reply.substr(std::min(reply.find('|'), reply.size()));
        agreed = std::find(answers.begin(), answers.end(), tail) != answers.end();
        answers.push_back(tail);
    }
    if (!agreed) code.clear();
    if (!code.empty() && tools::reply_session(reply) == result.session) {
        // The stored reply of the lost call itself.
        result.reply = reply;
        result.code = code;
        result.recovered = true;
        notes.recovery = "recuperada";
    } else {
        // 11003: the device has no such session, so it did not do the call.
        notes.recovery = code == "11003" ? "verificada" : "nao_verificada";
    }
    std::fprintf(stderr, "%s caixa=%d metodo=%.*s sessao=%d resposta_perdida=%s\n", utc_now().c_str(), call.checkout,
                 static_cast<int>(call.method->name.size()), call.method->name.data(), result.session,
                 notes.recovery.c_str());
    if (result.session != first_session) notes.session = result.session;
    return notes;
}

}  // namespace ziduve::hub
