// The receive path of the exchange engine over a stream of device bytes.
// Each frame is read as the engine reads it: 13 header bytes into a receive
// area of exactly REPLY_TEXT_SIZE; a header that is no data frame, or that
// declares more than MAX_REPLY_BODY, is dropped; otherwise reply_length + 1
// bytes (body and checksum) go behind the header and the whole frame is
// decoded. The stream ends where it runs short, as a read would time out.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "commusb/commusb.h"
#include "fuzz_check.h"
#include "protocolo/protocolo.h"

using namespace ziduve;

namespace {

unsigned char *area_block;
unsigned char *record_block;

uint32_t load_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

int32_t expected_header_result(uint8_t type) {
    switch (type) {
    case FRAME_SOH: return 1;
    case FRAME_ACK:
    case FRAME_DC1:
    case FRAME_NAK:
    case FRAME_SYN: return type;
    default: return -1;
    }
}

// The engine clears the frame record and the receive area before every
// frame; only what the previous frame can have written is cleared here.
void clear_for_next_frame(FrameRecord *record, std::size_t data_used, uint8_t *area, std::size_t area_used) {
    std::memset(record->reply_data, 0, data_used);
    record->type = record->seq = 0;
    record->hdr_byte2 = record->hdr_byte3 = record->hdr_byte4 = 0;
    record->hdr_word = record->reply_length = 0;
    record->reply_checksum = 0;
    std::memset(area, 0, area_used);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    uint8_t *area = fuzz::heap_block_once(area_block, REPLY_TEXT_SIZE);
    auto *record = reinterpret_cast<FrameRecord *>(fuzz::heap_block_once(record_block, sizeof(FrameRecord)));

    std::size_t at = 0;
    std::size_t area_used = 0;
    std::size_t data_used = 0;
    while (size - at >= REPLY_HEADER_SIZE) {
        clear_for_next_frame(record, data_used, area, area_used);
        std::memcpy(area, data + at, REPLY_HEADER_SIZE);
        area_used = REPLY_HEADER_SIZE;
        at += REPLY_HEADER_SIZE;

        const int32_t kind = decode_header(area, record);
        FUZZ_CHECK(kind == expected_header_result(area[0]));
        FUZZ_CHECK(record->type == area[0]);
        if (kind != 1) continue;  // purged; the next frame is awaited

        const uint32_t declared = load_le32(area + 9);
        FUZZ_CHECK(record->reply_length == (declared > FRAME_DATA_SIZE ? FRAME_DATA_SIZE : declared));
        if (record->reply_length > MAX_REPLY_BODY) continue;  // would not fit the area: purged

        const std::size_t length = record->reply_length;
        const std::size_t wanted = length + CHECKSUM_SIZE;
        if (size - at < wanted) break;  // short read: the exchange fails
        std::memcpy(area + REPLY_HEADER_SIZE, data + at, wanted);
        area_used = REPLY_HEADER_SIZE + wanted;
        at += wanted;

        const int32_t result = decode_payload(area, record);
        data_used = length;
        unsigned sum = 0;
        for (std::size_t i = 1; i < REPLY_HEADER_SIZE + length; ++i) sum += area[i];
        const uint8_t carried = area[REPLY_HEADER_SIZE + length];
        FUZZ_CHECK(result == (static_cast<uint8_t>(sum) == carried ? static_cast<int32_t>(length) : -2));
        FUZZ_CHECK(record->reply_checksum == carried);
        FUZZ_CHECK(std::memcmp(record->reply_data, area + REPLY_HEADER_SIZE, length) == 0);
        if (result != static_cast<int32_t>(length)) continue;  // bad checksum: purged

        // Accepted: the body goes to the start of the cleared area, and the
        // zeros behind it terminate the reply text.
        std::memset(area, 0, area_used);
        std::memcpy(area, record->reply_data, length);
        area_used = length;
        FUZZ_CHECK(length < REPLY_TEXT_SIZE && area[length] == 0);
    }
    clear_for_next_frame(record, data_used, area, area_used);
    return 0;
}
