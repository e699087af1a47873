// The reply area: reply_text of the command record and its written extent,
// with the one rule that keeps it cheap, "clear only what was written". A
// command's reply goes over the previous one (a sale's reply is megabytes
// that the next one mostly overwrites), so each operation below says what
// it writes and what it clears; nothing else writes reply_text. The
// decoded payload of Base64ToAscii has its own single writer
// (decode_to_payload, libsat.h).
//
//   begin_call ─> [begin_exchange ─> take ... ─> accept | fail] ─> [rewrite_from] ─> end_call
#pragma once

#include <cstddef>
#include <cstdint>

#include "commusb/commusb.h"

namespace ziduve::reply_area {

// A command starts: reply_text still holds the previous reply, which the
// exchange clears as far as the new one does not overwrite it, or
// end_call, for a call that ends without an exchange. Writes nothing.
void begin_call(CommandBuffer *record);

// The exchange starts: from here on it answers for the area's content
// (the previous reply included) and nothing of the new reply is there.
// accepted_length() is 0 until accept. Writes nothing.
void begin_exchange(CommandBuffer *record);

// Writes bytes read for this exchange at offset: read puts up to count
// bytes at the address it is given and returns how many it put there.
// Returns that count; the bytes behind stay as they were.
template <typename Reader>
std::size_t take(CommandBuffer *record, std::size_t offset, Reader &&read);
// Moves count bytes of this exchange from offset from to offset 0 (a
// frame dropped from the front of what was read).
void move_to_front(CommandBuffer *record, std::size_t from, std::size_t count);

// The body at the start of the area is the reply: zero bytes behind it
// (ReplyTail::cleared), or only its terminator, leaving what lies behind
// within the extent for a caller that rewrites the reply and then clears
// behind its own text (ReplyTail::terminated, rewrite_from).
void accept(CommandBuffer *record, std::size_t length, ReplyTail tail);
// The exchange failed: the bytes it read stay, zero bytes behind them.
void fail(CommandBuffer *record);

// A caller rewrites the accepted reply from offset on: write puts the new
// text at the address it is given and returns its length. Returns it.
template <typename Writer>
std::size_t rewrite_from(CommandBuffer *record, std::size_t offset, Writer &&write);
// The rewritten reply ends at text_end: zero bytes from there on.
void end_rewrite(CommandBuffer *record, std::size_t text_end);

// The command ends: without an exchange, the previous reply is cleared.
void end_call(CommandBuffer *record);

// Body length of the reply accepted by the last exchange (it may hold NUL
// bytes); 0 after a failure.
uint32_t accepted_length();

// ---- Implementation of the templates -------------------------------------

namespace detail {
void taken_up_to(std::size_t end);
}

template <typename Reader>
std::size_t take(CommandBuffer *record, std::size_t offset, Reader &&read) {
    const std::size_t got = record->reply_written.write(record->reply_text, offset, read);
    detail::taken_up_to(offset + got);
    return got;
}

template <typename Writer>
std::size_t rewrite_from(CommandBuffer *record, std::size_t offset, Writer &&write) {
    return record->reply_written.write(record->reply_text, offset, write);
}

}  // namespace ziduve::reply_area
