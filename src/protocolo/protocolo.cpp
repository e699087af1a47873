/*
 * Builds request frames and parses replies in caller-supplied buffers, keeping no state of its
 * own. Both encoders share one frame writer, so their layout and checksum cannot differ. Decoding
 * takes two steps on one record: the header step stores the body length, and the payload step
 * relies on it to find the body and checksum.
 */
#include "protocolo/protocolo.h"

#include <cstring>

namespace ziduve {

namespace {

uint32_t load_le32(const uint8_t *p) {
    // Widening before the shift keeps a top byte of 0x80 or more out of int's sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void store_le32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

uint8_t checksum8(const uint8_t *bytes, std::size_t n, uint8_t seed) {
    unsigned sum = seed;
    for (std::size_t i = 0; i < n; ++i) sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

namespace {

int32_t encode_frame(uint8_t seq, uint8_t reserved0, uint8_t reserved1, const uint8_t *data, uint32_t n, uint8_t *out) {
    out[0] = FRAME_SOH;
    out[1] = seq;
    out[2] = reserved0;
    out[3] = reserved1;
    store_le32(out + 4, n);
    if (n) std::memcpy(out + REQUEST_HEADER_SIZE, data, n);
    // Seq 5 with data 41 42 sums 05+02+41+42 to 8A, in a frame of 11 bytes.
    out[REQUEST_HEADER_SIZE + n] = checksum8(out + 1, REQUEST_HEADER_SIZE - 1 + n);
    return static_cast<int32_t>(n + REQUEST_HEADER_SIZE + CHECKSUM_SIZE);
}

}  // namespace

int32_t encode(const FrameRecord *record, uint8_t *out) {
    const MessageRecord &msg = record->request;
    // FRAME_SOH whatever record->type holds.
    return encode_frame(record->seq, msg.reserved[0], msg.reserved[1], msg.data, msg.length, out);
}

int32_t encode_request(uint8_t seq, const uint8_t *data, uint32_t length, uint8_t *out) {
    return encode_frame(seq, 0, 0, data, length, out);
}

int32_t decode_header(const uint8_t *in, FrameRecord *record) {
    record->type = in[0];
    switch (in[0]) {
    case FRAME_SOH:
        record->seq = in[1];
        record->hdr_byte2 = in[2];
        record->hdr_byte3 = in[3];
        record->hdr_byte4 = in[4];
        record->hdr_word = load_le32(in + 5);
        record->reply_length = load_le32(in + 9);
        // The cap keeps the later body copy inside reply_data.
        if (record->reply_length > FRAME_DATA_SIZE) record->reply_length = FRAME_DATA_SIZE;
        return FRAME_SOH;
    case FRAME_ACK: return FRAME_ACK;
    case FRAME_DC1:
    case FRAME_NAK:
        // These types carry byte 4 and the word right after the type byte; seq and reply_length
        // keep their earlier values.
        record->hdr_byte4 = in[1];
        record->hdr_word = load_le32(in + 2);
        return in[0];
    case FRAME_SYN: record->seq = in[1]; return FRAME_SYN;
    default: return DECODE_UNKNOWN_TYPE;
    }
}

int32_t decode_payload(const uint8_t *in, FrameRecord *record) {
    const uint32_t m = record->reply_length;
    if (m) std::memcpy(record->reply_data, in + REPLY_HEADER_SIZE, m);
    record->reply_checksum = in[REPLY_HEADER_SIZE + m];
    // The sum of header bytes 1 to 12 seeds the body's sum, so the two separate buffers count as
    // one run.
    const uint8_t sum = checksum8(record->reply_data, m, checksum8(in + 1, REPLY_HEADER_SIZE - 1));
    return sum == record->reply_checksum ? static_cast<int32_t>(m) : DECODE_BAD_CHECKSUM;
}

}  // namespace ziduve
