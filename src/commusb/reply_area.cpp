#include "commusb/reply_area.h"

#include <cstring>

namespace ziduve::reply_area {

namespace {

struct AreaState {
    // begin_call has left the previous reply for the exchange to clear.
    bool pending;
    // How far from its start reply_text holds bytes of the current
    // exchange: whatever lies behind may be an earlier reply's.
    std::size_t fresh;
    uint32_t accepted;
};
AreaState area;

}  // namespace

void detail::taken_up_to(std::size_t end) {
    if (end > area.fresh) area.fresh = end;
}

void begin_call(CommandBuffer *) { area.pending = true; }

void begin_exchange(CommandBuffer *) {
    area.pending = false;
    area.fresh = 0;
    area.accepted = 0;
}

void move_to_front(CommandBuffer *record, std::size_t from, std::size_t count) {
    if (count == 0) return;
    record->reply_written.write(record->reply_text, 0, [&](char *at) {
        std::memmove(at, at + from, count);
        return count;
    });
}

void accept(CommandBuffer *record, std::size_t length, ReplyTail tail) {
    if (tail == ReplyTail::cleared) {
        record->reply_written.clear_from(record->reply_text, length);
    } else {
        record->reply_written.write(record->reply_text, length, [](char *at) {
            *at = '\0';
            return 1;
        });
    }
    area.accepted = static_cast<uint32_t>(length);
}

void fail(CommandBuffer *record) {
    record->reply_written.clear_from(record->reply_text, area.fresh);
    area.accepted = 0;
}

void end_rewrite(CommandBuffer *record, std::size_t text_end) {
    // Bytes behind the text up to the extent are the received reply's or an
    // earlier one's; a clearing from text_end removes both.
    record->reply_written.clear_from(record->reply_text, text_end);
}

void end_call(CommandBuffer *record) {
    if (area.pending) record->reply_written.clear(record->reply_text);
    area.pending = false;
}

uint32_t accepted_length() { return area.accepted; }

}  // namespace ziduve::reply_area
