/*
 * Builds request and reply frames as byte strings, in order from the type byte to the body. The
 * checksum is computed over everything appended so far and goes on last, so a field added later
 * would not be covered.
 */
#include "wire.h"

namespace ziduve::test {

std::string le32(uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (8 * i));
    return out;
}

uint8_t frame_sum(std::string_view frame) {
    unsigned sum = 0;
    // The cast adds a byte such as 0xC3 as 195, never as a negative char.
    for (std::size_t i = 1; i < frame.size(); ++i) sum += static_cast<unsigned char>(frame[i]);
    return static_cast<uint8_t>(sum & 0xFF);
}

std::string request_frame(uint8_t seq, std::string_view request) {
    std::string frame = std::string(1, '\x01') + static_cast<char>(seq) + std::string(2, '\0') +
                        le32(static_cast<uint32_t>(request.size()));
    frame += request;
    return frame + static_cast<char>(frame_sum(frame));
}

std::string reply_frame(std::string_view body, const ReplyHeader &header) {
    std::string frame;
    frame.reserve(body.size() + 14);
    frame += '\x01';
    frame += static_cast<char>(header.seq);
    for (const uint8_t b : header.status) frame += static_cast<char>(b);
    frame += le32(header.word);
    // declared changes only this field; the whole body is still sent.
    frame += le32(header.declared.value_or(static_cast<uint32_t>(body.size())));
    frame += body;
    return frame + static_cast<char>(frame_sum(frame) + header.checksum_delta);
}

}  // namespace ziduve::test
