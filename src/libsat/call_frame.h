// The call frame that every SAT command runs: argument test, record set-up,
// configuration re-read, request, exchange, result. ("Frame" here is the
// frame of a call; a wire frame is protocolo.h's. buffer is the one
// CommandBuffer, the record of the current call; lastbase64EncData the
// decoded payload of Base64ToAscii: both names as the interface
// description gives them.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "libsat/catalogue.h"
#include "libsat/libsat.h"
#include "result_texts.h"
#include "utils/utils.h"

namespace ziduve {

// What every log line writes in place of an activation code: a fixed text,
// so that neither the code's characters nor its length show.
inline constexpr const char *ACTIVATION_CODE_MASK = "********";

// The mask for a code; the empty text where no code was given.
const char *masked(const char *code);
// A text argument that may be null, as it is sent and logged.
const char *or_empty(const char *text);

class CallFrame {
public:
    CallFrame(const CommandInfo &info, int32_t session) : info_(info), session_(session) { prepare_port_once(); }
    ~CallFrame();
    CallFrame(const CallFrame &) = delete;
    CallFrame &operator=(const CallFrame &) = delete;

    // False, with the "(arg=NULL)" line, when one of the texts is null; the
    // record then keeps what the previous command left in it.
    bool accept(std::initializer_list<const char *> required);

    // Clears the record (reply_text in the exchange, or on the way out of
    // a call that has none), names the call, takes its timeout, re-reads
    // the configuration. With a text: first takes its work copy from the heap
    // and returns it (null when the heap refused; the record then holds
    // the error text, see result()).
    void begin();
    const char *begin_with_copy(const char *text);

    // Formats the request into request_text; returns its full length
    // (longer than the record when it did not fit, so that the exchange
    // refuses it).
    int32_t format(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // Puts bytes into request_text behind its first offset bytes (offset
    // plus count within the field).
    void put_request(std::size_t offset, const void *bytes, std::size_t count);

    // The session that the command asks about, whose reply answers it too
    // (ReplyMatch::own_or_asked_session).
    void ask_about(int32_t session) { asked_session_ = session; }

    // The exchange; true when a reply passed its checks (see ReplyTail).
    bool exchange(int32_t length, ReplyTail tail = ReplyTail::cleared);

    // reply_text after a successful exchange, error_text otherwise.
    const char *result() const;

    // Ends the call with an error text of the library's own, logged.
    const char *fail(const char *text, const char *log_message);

    const char *name() const { return info_.command_name; }
    int32_t session() const { return session_; }

private:
    const CommandInfo &info_;
    int32_t session_;
    int32_t asked_session_ = 0;
    char *work_copy_ = nullptr;
    bool succeeded_ = false;
};

// Position of the n-th "|" of text, each search starting behind the
// previous one; null when there are fewer.
char *nth_pipe(char *text, int n);
// The reply code, the second field read as a decimal number; 0 if none.
int32_t reply_code(const char *reply);

}  // namespace ziduve
