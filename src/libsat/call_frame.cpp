// The shared call frame of the SAT commands.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commusb/reply_area.h"
#include "libsat/call_frame.h"

namespace ziduve {

CommandBuffer buffer;

const char *masked(const char *code) { return code ? ACTIVATION_CODE_MASK : ""; }

const char *or_empty(const char *text) { return text ? text : ""; }

CallFrame::~CallFrame() {
    std::free(work_copy_);
    reply_area::end_call(&buffer);
#if defined(ZIDUVE_CHECK_EXTENTS)
    // Checking builds: a writer that went around an extent would leave bytes
    // that no clearing removes, to show behind a later, shorter text.
    if (!extents_hold(&buffer) || !payload_extent_holds()) {
        std::fprintf(stderr, "ziduve: %s left bytes past a written extent\n", info_.command_name);
        std::abort();
    }
#endif
}

bool CallFrame::accept(std::initializer_list<const char *> required) {
    for (const char *text : required) {
        if (text == nullptr) {
            log_event(TAG_LIB_SAT, LEVEL_INFO, "%s:%d (arg=NULL)", info_.exported_name, session_);
            return false;
        }
    }
    return true;
}

void CallFrame::begin() {
    clear_record_but_reply(&buffer);
    reply_area::begin_call(&buffer);
    buffer.session_number = session_;
    std::strncpy(buffer.command_name, info_.command_name, sizeof buffer.command_name - 1);
    // Taken before the re-read: a timeout changed in the file counts from
    // the next command on.
    buffer.timeout_seconds = config.timeouts[info_.index];
    reload_ini_file(INI_FILE_NAME);
}

const char *CallFrame::begin_with_copy(const char *text) {
    // Not cleared: the copy is read only as a text, up to its terminator.
    work_copy_ = static_cast<char *>(std::malloc(WORK_COPY_SIZE));
    begin();
    if (work_copy_ == nullptr) {
        fail(TEXT_OUT_OF_MEMORY, "memoria insuficiente.");
        return nullptr;
    }
    const std::size_t length = strnlen(text, WORK_COPY_SIZE - 1);
    std::memcpy(work_copy_, text, length);
    work_copy_[length] = '\0';
    return work_copy_;
}

int32_t CallFrame::format(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    int n = -1;
    buffer.request_written.write(buffer.request_text, 0, [&](char *at) {
        n = std::vsnprintf(at, sizeof buffer.request_text, format, args);
        // The text and its terminator; a text too long for an int fills the
        // field and gives -1.
        return n < 0 ? sizeof buffer.request_text : static_cast<std::size_t>(n) + 1;
    });
    va_end(args);
    return n < 0 ? -1 : n;
}

void CallFrame::put_request(std::size_t offset, const void *bytes, std::size_t count) {
    buffer.request_written.copy(buffer.request_text, offset, bytes, count);
}

bool CallFrame::exchange(int32_t length, ReplyTail tail) {
    const ExchangeCall call{info_.match, asked_session_, info_.logs_own_reply, tail};
    succeeded_ = sendto_serial(&buffer, length, call) == ExchangeResult::ok;
    std::free(work_copy_);
    work_copy_ = nullptr;
    return succeeded_;
}

const char *CallFrame::result() const { return succeeded_ ? buffer.reply_text : buffer.error_text; }

const char *CallFrame::fail(const char *text, const char *log_message) {
    succeeded_ = false;
    std::memset(buffer.error_text, 0, sizeof buffer.error_text);
    std::strncpy(buffer.error_text, text, sizeof buffer.error_text - 1);
    log_event(TAG_LIB, LEVEL_ERRO, "%s:%d %s", info_.command_name, session_, log_message);
    return buffer.error_text;
}

char *nth_pipe(char *text, int n) {
    char *from = text;
    char *pipe = nullptr;
    for (int i = 0; i < n; ++i) {
        pipe = std::strchr(from, '|');
        if (pipe == nullptr) return nullptr;
        from = pipe + 1;
    }
    return pipe;
}

int32_t reply_code(const char *reply) {
    // "%*d|%d", without the undefined behaviour of scanf on overflow.
    char *end = nullptr;
    std::strtol(reply, &end, 10);
    if (end == reply || *end != '|') return 0;
    const char *second = end + 1;
    const long code = std::strtol(second, &end, 10);
    if (end == second) return 0;
    if (code > INT32_MAX) return INT32_MAX;
    if (code < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(code);
}

}  // namespace ziduve
