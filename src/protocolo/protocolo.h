// Wire frames between the library and the SAT device.
//
// Library to device: 01 seq 00 00 len32le data[len] sum
// Device to library: type seq b2 b3 b4 word32le len32le [body[len] sum]
// The checksum is the low byte of the sum of every byte after the type byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ziduve {

inline constexpr uint8_t FRAME_SOH = 0x01;  // data frame
inline constexpr uint8_t FRAME_ACK = 0x06;
inline constexpr uint8_t FRAME_DC1 = 0x11;
inline constexpr uint8_t FRAME_NAK = 0x15;
inline constexpr uint8_t FRAME_SYN = 0x16;

inline constexpr std::size_t REQUEST_HEADER_SIZE = 8;
inline constexpr std::size_t REPLY_HEADER_SIZE = 13;
inline constexpr std::size_t CHECKSUM_SIZE = 1;
// Room for the body of one frame in either direction.
inline constexpr std::size_t FRAME_DATA_SIZE = 0x200000;

struct MessageRecord {
    uint8_t reserved[2];
    uint32_t length;
    uint8_t data[FRAME_DATA_SIZE];
};

struct FrameRecord {
    uint8_t type;
    uint8_t seq;
    MessageRecord request;
    uint8_t hdr_byte2;
    uint8_t hdr_byte3;
    uint8_t hdr_byte4;
    uint32_t hdr_word;
    uint32_t reply_length;
    uint8_t reply_data[FRAME_DATA_SIZE];
    uint8_t reply_checksum;
};

// Low 8 bits of the sum of n bytes.
uint8_t checksum8(const uint8_t *bytes, std::size_t n, uint8_t seed = 0);

// Writes the request frame of record.request into out (room for
// request.length + 9 bytes); returns the frame length.
int32_t encode(const FrameRecord *record, uint8_t *out);

// Results of the decoders besides frame types and lengths.
inline constexpr int32_t DECODE_UNKNOWN_TYPE = -1;
inline constexpr int32_t DECODE_BAD_CHECKSUM = -2;

// The same frame from its parts: seq and length bytes of data (reserved
// bytes 0), without a record to hold them first.
int32_t encode_request(uint8_t seq, const uint8_t *data, uint32_t length, uint8_t *out);

// Reads the 13-byte reply header in; returns its type: FRAME_SOH (1) for a
// data frame, FRAME_ACK, FRAME_DC1, FRAME_NAK or FRAME_SYN, or
// DECODE_UNKNOWN_TYPE.
int32_t decode_header(const uint8_t *in, FrameRecord *record);

// Takes the body of the whole data frame in (header, body, checksum) into
// record->reply_data; returns the body length when the checksum matches,
// DECODE_BAD_CHECKSUM when it does not (the body is copied either way).
int32_t decode_payload(const uint8_t *in, FrameRecord *record);

}  // namespace ziduve
