// How far a large field, all zero bytes when it was last cleared, has been
// written since. Clearing it again touches only that far: a short exchange
// uses a few bytes of fields that are megabytes long. The field's owner
// keeps one extent beside it, and every write into the field goes through
// the extent, so that the extent cannot fall behind what was written.
#pragma once

#include <cstddef>
#include <cstring>

namespace ziduve {

class WrittenExtent {
public:
    // Lets write put elements into the field from offset on; write takes
    // the address to write at and returns how many it put there. Returns
    // that count.
    template <typename T, std::size_t N, typename Writer>
    std::size_t write(T (&field)[N], std::size_t offset, Writer &&write) {
        const std::size_t count = static_cast<std::size_t>(write(field + offset));
        cover(offset + count < N ? offset + count : N);
        return count;
    }

    template <typename T, std::size_t N>
    void copy(T (&field)[N], std::size_t offset, const void *from, std::size_t count) {
        write(field, offset, [&](T *at) {
            std::memcpy(at, from, count * sizeof(T));
            return count;
        });
    }

    // Makes every element from offset on zero (only those before the
    // extent can be other) and takes offset as the extent.
    template <typename T, std::size_t N>
    void clear_from(T (&field)[N], std::size_t offset) {
        if (end_ <= offset) return;
        std::memset(field + offset, 0, (end_ - offset) * sizeof(T));
        end_ = offset;
    }

    template <typename T, std::size_t N>
    void clear(T (&field)[N]) {
        clear_from(field, 0);
    }

    // True when every element past the extent is zero: no writer went
    // around the extent. A full scan, for checking builds.
    template <typename T, std::size_t N>
    bool zero_beyond(const T (&field)[N]) const {
        return only_zero_bytes(reinterpret_cast<const unsigned char *>(field + end_), (N - end_) * sizeof(T));
    }

    std::size_t end() const { return end_; }

private:
    void cover(std::size_t end) {
        if (end > end_) end_ = end;
    }

    // Every byte equals its successor and the first is zero: one memcmp
    // over megabytes instead of a loop.
    static bool only_zero_bytes(const unsigned char *bytes, std::size_t count) {
        return count == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, count - 1) == 0);
    }

    std::size_t end_ = 0;
};

}  // namespace ziduve
