/*
 * Checks the frame codec byte by byte, in both directions. A request placed in a FrameRecord goes
 * through encode, which adds an 8-byte header and a closing checksum byte. Replies have a 13-byte
 * header: decode_header sorts it into the record by frame type, and decode_payload then copies the
 * body and verifies the checksum. The payload tests call decode_header first on the same record,
 * as it fills in the reply length. Records start zeroed, so a field that decoding leaves alone
 * reads as zero.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocolo/protocolo.h"
#include "wire.h"

using namespace ziduve;

namespace {

std::unique_ptr<FrameRecord> new_record() {
    auto r = std::make_unique<FrameRecord>();
    std::memset(r.get(), 0, sizeof(FrameRecord));
    return r;
}

// Encodes one request and returns exactly the frame's bytes. The text must fit in the record's
// request buffer, as nothing here checks it.
std::vector<uint8_t> encode_text(const std::string &text, uint8_t seq, uint8_t type = 0x01) {
    auto rec = new_record();
    rec->type = type;
    rec->seq = seq;
    rec->request.length = static_cast<uint32_t>(text.size());
    std::memcpy(rec->request.data, text.data(), text.size());
    // Sixteen spare bytes of 0xAA follow the expected frame. For "abc" the frame takes 12 bytes,
    // so out[12] must still be 0xAA after encoding.
    std::vector<uint8_t> out(text.size() + 9 + 16, 0xAA);
    const int32_t n = encode(rec.get(), out.data());
    EXPECT_EQ(n, static_cast<int32_t>(text.size() + 9));
    EXPECT_EQ(out[n], 0xAA) << "encode wrote past the frame";
    out.resize(n);
    return out;
}

// A reply data frame (wire.h) with every header field set, its checksum
// off by checksum_delta.
std::vector<uint8_t> reply_frame(const std::string &body, int checksum_delta = 0) {
    const std::string f = test::reply_frame(
        body, {.seq = 0x07, .status = {0x02, 0x03, 0x04}, .word = 0x44332211, .checksum_delta = checksum_delta});
    return {f.begin(), f.end()};
}

}  // namespace

TEST(Encode, ConsultarSatRequestIsFramedByteForByte) {
    const auto f = encode_text("000042|ConsultarSAT", 0);
    ASSERT_EQ(f.size(), 28u);
    const std::vector<uint8_t> head = {0x01, 0x00, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 8), head);
    EXPECT_EQ(std::string(f.begin() + 8, f.begin() + 27), "000042|ConsultarSAT");
    // The checksum is the low byte of a sum over sequence, length and text, without the type byte:
    // 0 + 19 + 1605 = 1624, and 1624 mod 256 is 88, or 0x58.
    EXPECT_EQ(f[27], 0x58);
}

TEST(Encode, EmptyRequestChecksumIsSequenceNumber) {
    const auto f = encode_text("", 0x5A);
    ASSERT_EQ(f.size(), 9u);
    // Length and text add nothing here, so the sequence number stands alone. Counting the type
    // byte would give 0x5B.
    EXPECT_EQ(f[8], 0x5A);
}

TEST(Encode, TypeByteIsAlwaysSohAndSequence255IsKept) {
    // The type 0x06 set in the record is ignored by encode.
    const auto f = encode_text("x", 255, /*type=*/0x06);
    EXPECT_EQ(f[0], 0x01);
    EXPECT_EQ(f[1], 0xFF);
}

TEST(Encode, ArbitraryBytesPassUnchanged) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    const auto f = encode_text(bytes, 3);
    // Every byte value goes through without escaping, zero included; the range leaves out the
    // header and the checksum.
    EXPECT_EQ(std::string(f.begin() + 8, f.end() - 1), bytes);
    EXPECT_EQ(f[4], 0x00);
    EXPECT_EQ(f[5], 0x01);  // 256 little-endian
}

// A known type is returned as its own value, any other as -1. The type is stored in the record
// either way.
TEST(DecodeHeader, ResultByTypeByte) {
    struct Case {
        uint8_t type;
        int32_t expected;
    };
    // The unknown types include close neighbours of known ones, such as 0x10 and 0x17, so a range
    // test in place of exact values would fail.
    const Case cases[] = {{0x01, 1},  {0x06, 6},  {0x11, 17}, {0x15, 21}, {0x16, 22},
                          {0x00, -1}, {0x02, -1}, {0x10, -1}, {0x17, -1}, {0xFF, -1}};
    for (const auto &c : cases) {
        auto rec = new_record();
        uint8_t hdr[13] = {c.type, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0};
        EXPECT_EQ(decode_header(hdr, rec.get()), c.expected) << int(c.type);
        EXPECT_EQ(rec->type, c.type);
    }
}

TEST(DecodeHeader, DataFrameFields) {
    auto rec = new_record();
    // After type and sequence come three single bytes, then two little-endian words: 11 22 33 44
    // reads as 0x44332211, and 1E 00 00 00 as a length of 30.
    const uint8_t hdr[13] = {0x01, 0x07, 0x02, 0x03, 0x04, 0x11, 0x22, 0x33, 0x44, 0x1E, 0, 0, 0};
    ASSERT_EQ(decode_header(hdr, rec.get()), 1);
    EXPECT_EQ(rec->seq, 7);
    EXPECT_EQ(rec->hdr_byte2, 2);
    EXPECT_EQ(rec->hdr_byte3, 3);
    EXPECT_EQ(rec->hdr_byte4, 4);
    EXPECT_EQ(rec->hdr_word, 0x44332211u);
    EXPECT_EQ(rec->reply_length, 30u);
}

// These types use a shorter layout: byte 1 goes to hdr_byte4 rather than seq, and the word starts
// at byte 2. In the 0x16 frame, byte 1 is the sequence number again.
TEST(DecodeHeader, Dc1NakAndSynFields) {
    const uint8_t dc1[13] = {0x11, 0xAB, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0, 0, 0};
    for (uint8_t type : {uint8_t(0x11), uint8_t(0x15)}) {
        auto rec = new_record();
        uint8_t h[13];
        std::memcpy(h, dc1, 13);
        h[0] = type;
        decode_header(h, rec.get());
        EXPECT_EQ(rec->hdr_byte4, 0xAB);
        EXPECT_EQ(rec->hdr_word, 0x04030201u);
        EXPECT_EQ(rec->seq, 0);
    }
    auto rec = new_record();
    const uint8_t syn[13] = {0x16, 0x42};
    EXPECT_EQ(decode_header(syn, rec.get()), 22);
    EXPECT_EQ(rec->seq, 0x42);
}

// An announced length of 0x300000 is cut to 0x200000, and the header is still accepted with the
// normal result.
TEST(DecodeHeader, OversizedLengthIsLowered) {
    auto rec = new_record();
    const uint8_t hdr[13] = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x30, 0x00};  // 3 MiB
    ASSERT_EQ(decode_header(hdr, rec.get()), 1);
    EXPECT_EQ(rec->reply_length, 0x200000u);
}

TEST(DecodePayload, GoodAndBadChecksums) {
    const std::string body = "000042|08000|SAT em Operação";
    for (int delta : {0, 1, -1}) {
        auto rec = new_record();
        const auto f = reply_frame(body, delta);
        ASSERT_EQ(decode_header(f.data(), rec.get()), 1);
        const int32_t r = decode_payload(f.data(), rec.get());
        // Success returns the body's length in bytes, not characters: the two accented letters
        // take two bytes each, which makes 30. A checksum off by one in either direction gives -2.
        EXPECT_EQ(r, delta == 0 ? static_cast<int32_t>(body.size()) : -2) << delta;
        // The body is copied whether or not the checksum matches.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(rec->reply_data), rec->reply_length), body);
        // The record keeps the checksum as received, even when it is wrong.
        EXPECT_EQ(rec->reply_checksum, f.back());
    }
}

TEST(DecodePayload, EmptyBody) {
    auto rec = new_record();
    const auto f = reply_frame("");
    ASSERT_EQ(decode_header(f.data(), rec.get()), 1);
    // Zero is a valid length here; only a negative result signals failure.
    EXPECT_EQ(decode_payload(f.data(), rec.get()), 0);
}
