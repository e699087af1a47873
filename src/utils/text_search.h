// Whether a long text holds a short needle, for the sale document's
// delivery checks: a document of a megabyte is searched whole at every
// sale, and memmem takes about 1.4 instructions a byte for it.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ziduve {

// Whether the first length characters of text hold needle (not empty).
inline bool text_contains(const char *text, std::size_t length, std::string_view needle) {
    std::size_t from = 0;
#if defined(__SSE2__)
    // Sixteen places at a time, each kept only where the needle's first
    // and last characters both match: in XML the first one ('<') alone
    // matches too often. The rest of the needle is compared at those.
    if (needle.size() >= 2) {
        const std::size_t last = needle.size() - 1;
        const __m128i first_char = _mm_set1_epi8(needle.front());
        const __m128i last_char = _mm_set1_epi8(needle.back());
        for (; from + last + 16 <= length; from += 16) {
            const __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + from));
            const __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + from + last));
            auto candidates = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(starts, first_char), _mm_cmpeq_epi8(ends, last_char))));
            while (candidates != 0) {
                const std::size_t at = from + static_cast<std::size_t>(__builtin_ctz(candidates));
                if (std::memcmp(text + at + 1, needle.data() + 1, last - 1) == 0) return true;
                candidates &= candidates - 1;
            }
        }
    }
#endif
    // The places too near the end for a whole step, or every place.
    return std::string_view(text + from, length - from).find(needle) != std::string_view::npos;
}

}  // namespace ziduve
