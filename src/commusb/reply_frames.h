// Reply frames as the exchange engine finds them in what it has read: a
// frame is checked where it was read, and after noise or a bad frame the
// next one is looked for in the same bytes (glossary: a "frame" is a wire
// frame, header, body and checksum; a "window" the bytes read that may
// still hold one).
#pragma once

#include <cstddef>
#include <cstdint>

#include "commusb/commusb.h"
#include "protocolo/protocolo.h"

namespace ziduve {

// The bytes read of this exchange that may still hold a frame, as one
// sequence: the 13 header bytes of the frame under test in head, and
// behind them reply_text[0, have). A frame's body is read to the start of
// reply_text, over nothing that is still needed: a reply of megabytes is
// not moved once read. The bytes move only when a frame is dropped from
// the front, which happens after noise or a bad frame.
struct Window {
    uint8_t head[REPLY_HEADER_SIZE];
    std::size_t head_length;
    std::size_t have;

    std::size_t size() const { return head_length + have; }
    uint8_t at(const uint8_t *area, std::size_t i) const { return i < head_length ? head[i] : area[i - head_length]; }
    uint8_t sum(const uint8_t *area, std::size_t from, std::size_t count, uint8_t seed = 0) const {
        if (from < head_length) {
            const std::size_t in_head = count < head_length - from ? count : head_length - from;
            seed = checksum8(head + from, in_head, seed);
            from += in_head;
            count -= in_head;
        }
        return checksum8(area + (from - head_length), count, seed);
    }
};

// True when the frame that starts at position from of the window has a
// header that passes (a data frame whose body fits the receive area); its
// body length in *length. scratch is the frame record the codec decodes
// the header into.
bool header_at(const Window &w, const uint8_t *area, std::size_t from, FrameRecord *scratch, uint32_t *length);

// Which whole frames complete_frame_after looks for.
enum class FrameEnd {
    anywhere,
    // The frame ends where the window does: what a device sent last before
    // its line went quiet. Bytes of a frame still arriving (compressed
    // data, say) seldom form a frame that ends exactly there.
    at_window_end,
};

// The first position behind from at which the window holds a whole data
// frame that passes its header and checksum tests; 0 when there is none.
std::size_t complete_frame_after(const Window &w, const uint8_t *area, std::size_t from, FrameRecord *scratch,
                                 FrameEnd end = FrameEnd::anywhere);

}  // namespace ziduve
