#include "wire.h"

namespace ziduve::test {

std::string le32(uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (8 * i));
    return out;
}

std::string request_frame(uint8_t seq, std::string_view request) {
    std::string frame = std::string(1, '\x01') + static_cast<char>(seq) + std::string(2, '\0') +
                        le32(static_cast<uint32_t>(request.size()));
    frame += request;
    unsigned sum = 0;
    for (std::size_t i = 1; i < frame.size(); ++i) sum += static_cast<unsigned char>(frame[i]);
    return frame + static_cast<char>(sum & 0xFF);
}

}  // namespace ziduve::test
