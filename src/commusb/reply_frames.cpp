/*
 * Tests reply frames where they lie in the window, without moving bytes. complete_frame_after goes
 * from one SOH to the next, has header_at decode the header there, then checks that the frame is
 * whole and its checksum matches. Each decoding reuses scratch.
 */
#include "commusb/reply_frames.h"

#include <cstring>

namespace ziduve {

bool header_at(const Window &w, const uint8_t *area, std::size_t from, FrameRecord *scratch, uint32_t *length) {
    // from must not exceed size(), or the unsigned subtraction wraps and passes this test.
    if (w.size() - from < REPLY_HEADER_SIZE) return false;
    uint8_t header[REPLY_HEADER_SIZE];
    for (std::size_t i = 0; i < REPLY_HEADER_SIZE; ++i) header[i] = w.at(area, from + i);
    if (decode_header(header, scratch) != FRAME_SOH || scratch->reply_length > MAX_REPLY_BODY) return false;
    *length = scratch->reply_length;
    return true;
}

std::size_t complete_frame_after(const Window &w, const uint8_t *area, std::size_t from, FrameRecord *scratch,
                                 FrameEnd end) {
    for (std::size_t p = from + 1; p + REPLY_HEADER_SIZE <= w.size(); ++p) {
        if (p >= w.head_length) {
            // Behind head, a search of reply_text: a body of megabytes holds
            // few SOH bytes, if any.
            const void *soh = std::memchr(area + (p - w.head_length), FRAME_SOH, w.size() - p);
            if (soh == nullptr) return 0;
            p = w.head_length + static_cast<std::size_t>(static_cast<const uint8_t *>(soh) - area);
            if (p + REPLY_HEADER_SIZE > w.size()) return 0;
        } else if (w.head[p] != FRAME_SOH) {
            continue;
        }
        uint32_t length = 0;
        if (!header_at(w, area, p, scratch, &length)) continue;
        const std::size_t frame_size = REPLY_HEADER_SIZE + length + CHECKSUM_SIZE;
        // A stray SOH can announce more bytes than were read, so the search goes on: a whole frame
        // may start behind it.
        if (w.size() - p < frame_size) continue;
        if (end == FrameEnd::at_window_end && w.size() - p != frame_size) continue;
        // With a body of 5, the sum takes 17 bytes from p + 1, leaving out SOH, and is compared
        // with the byte at p + 18.
        const uint8_t sum = w.sum(area, p + 1, REPLY_HEADER_SIZE - 1 + length);
        if (sum == w.at(area, p + REPLY_HEADER_SIZE + length)) return p;
    }
    return 0;
}

}  // namespace ziduve
