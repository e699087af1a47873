// The bytes the fuzz targets build from an input: a reader of the input,
// texts numbered with a session, and the zlib-packed part of a sale. Frames
// come from wire.h, as the tests write them.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "wire.h"

namespace fuzz {

// The input taken from the front; past its end, a byte reads as zero and a
// run of bytes comes out short.
class Input {
public:
    Input(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::size_t length16() { return byte() | static_cast<std::size_t>(byte()) << 8; }
    std::string bytes(std::size_t n) {
        if (n > size_ - at_) n = size_ - at_;
        std::string out(reinterpret_cast<const char *>(data_ + at_), n);
        at_ += n;
        return out;
    }

private:
    const uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// "NNNNNN|" + rest.
inline std::string numbered(int32_t session, const std::string &rest) {
    char number[16];
    std::snprintf(number, sizeof number, "%06d|", session);
    return number + rest;
}

// fields, then the zlib form of plain behind its length (32 bits, least
// significant byte first): the shape of a sale's request and reply.
inline std::string with_packed(std::string fields, const std::string &plain, int level = 1) {
    uLongf room = compressBound(plain.size());
    std::string packed(room, '\0');
    if (compress2(reinterpret_cast<Bytef *>(packed.data()), &room, reinterpret_cast<const Bytef *>(plain.data()),
                  plain.size(), level) != Z_OK)
        std::abort();
    packed.resize(room);
    return fields + ziduve::test::le32(static_cast<uint32_t>(room)) + packed;
}

}  // namespace fuzz
