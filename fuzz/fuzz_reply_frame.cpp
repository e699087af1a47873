// How the exchange engine finds reply frames in the bytes it has read: the
// header test of the frame under test and the search for a whole good
// frame behind it (after noise, or behind a false start), on the window
// that the engine keeps (a frame's 13 header bytes apart, the rest in the
// receive area). The codec's own decoders, on a contiguous copy, say what
// the answer must be.
//
// Input: one byte whose value modulo 14 is how many of the bytes behind it
// the window holds in its head, then the bytes of the window.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "commusb/commusb.h"
#include "commusb/reply_frames.h"
#include "fuzz_check.h"
#include "protocolo/protocolo.h"

using namespace ziduve;

namespace {

unsigned char *area_block;
unsigned char *record_block;

// A whole data frame that passes its tests starts at p of the bytes.
bool good_frame_at(const uint8_t *bytes, std::size_t size, std::size_t p, FrameRecord *record, bool whole) {
    if (size - p < REPLY_HEADER_SIZE) return false;
    if (decode_header(bytes + p, record) != FRAME_SOH || record->reply_length > MAX_REPLY_BODY) return false;
    if (!whole) return true;
    const std::size_t length = record->reply_length;
    if (size - p < REPLY_HEADER_SIZE + length + CHECKSUM_SIZE) return false;
    return decode_payload(bytes + p, record) == static_cast<int32_t>(length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    uint8_t *block = fuzz::heap_block_once(area_block, REPLY_TEXT_SIZE);
    auto *record = reinterpret_cast<FrameRecord *>(fuzz::heap_block_once(record_block, sizeof(FrameRecord)));
    const uint8_t *bytes = data + 1;
    std::size_t count = size - 1;
    if (count > REPLY_TEXT_SIZE) count = REPLY_TEXT_SIZE;

    Window window{{}, 0, 0};
    window.head_length = data[0] % (REPLY_HEADER_SIZE + 1);
    if (window.head_length > count) window.head_length = count;
    std::memcpy(window.head, bytes, window.head_length);
    window.have = count - window.head_length;
    // At the end of the block: a read past the window's bytes leaves it.
    uint8_t *area = block + REPLY_TEXT_SIZE - window.have;
    std::memcpy(area, bytes + window.head_length, window.have);
    FUZZ_CHECK(window.size() == count);
    for (std::size_t i = 0; i < count; ++i) FUZZ_CHECK(window.at(area, i) == bytes[i]);

    uint32_t length = 0;
    const bool passes = header_at(window, area, 0, record, &length);
    FUZZ_CHECK(passes == good_frame_at(bytes, count, 0, record, false));
    if (passes) FUZZ_CHECK(length == record->reply_length);

    std::size_t expected = 0;
    std::size_t expected_at_end = 0;
    for (std::size_t p = 1; p < count; ++p) {
        if (!good_frame_at(bytes, count, p, record, true)) continue;
        if (expected == 0) expected = p;
        if (expected_at_end == 0 && count - p == REPLY_HEADER_SIZE + record->reply_length + CHECKSUM_SIZE)
            expected_at_end = p;
    }
    FUZZ_CHECK(complete_frame_after(window, area, 0, record, FrameEnd::at_window_end) == expected_at_end);
    if (expected != 0) FUZZ_CHECK(good_frame_at(bytes, count, expected, record, true));
    FUZZ_CHECK(complete_frame_after(window, area, 0, record) == expected);
    if (expected != 0) {
        // The checksum over the window's two parts is the frame's.
        const std::size_t body = record->reply_length;
        FUZZ_CHECK(window.sum(area, expected + 1, REPLY_HEADER_SIZE - 1 + body) ==
                   checksum8(bytes + expected + 1, REPLY_HEADER_SIZE - 1 + body));
    }
    return 0;
}
