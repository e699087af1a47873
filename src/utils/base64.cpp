// Base64 decoder for the documents in the device's replies.
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZIDUVE_BASE64_VECTORS 1
#endif

#include "utils/utils.h"

namespace ziduve {

namespace {

constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char OUTSIDE = 0xFF;

// The value of every byte in the alphabet, OUTSIDE for any other byte (the
// terminator included): replies carry megabytes of Base64, so each
// character costs one look-up.
struct Sextets {
    unsigned char of[256] = {};
    constexpr Sextets() {
        for (unsigned char &v : of) v = OUTSIDE;
        for (int i = 0; i < 64; ++i) of[static_cast<unsigned char>(table[i])] = static_cast<unsigned char>(i);
    }
};
constexpr Sextets sextets;

unsigned sextet(char c) { return sextets.of[static_cast<unsigned char>(c)]; }

}  // namespace

int isbase64(char c) { return sextet(c) != OUTSIDE; }

int value(char c) {
    const unsigned v = sextet(c);
    return v == OUTSIDE ? 0 : static_cast<int>(v);
}

namespace {

// ---- Whole runs of alphabet characters, many at a time ---------------------
//
// Sixteen (SSSE3) or thirty-two (AVX2) characters at a time. Each byte is
// classified by its two nibbles through two 16-entry tables: a class bit
// that both tables set marks a byte outside the alphabet. Its value is the
// byte plus an offset chosen by its high nibble. A block holding any other
// byte is left to the rules below, which also decode the rest of the run.
// Exactly the decoded bytes are stored, and no byte outside [p, end) is read.

Base64Vectors vector_limit = Base64Vectors::Avx2;

#if defined(ZIDUVE_BASE64_VECTORS)

Base64Vectors processor_vectors() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return Base64Vectors::Avx2;
    if (__builtin_cpu_supports("ssse3")) return Base64Vectors::Ssse3;
    return Base64Vectors::None;
}

// High nibbles by class: 2 ("+", "/"), 3 (digits), 4 and 6 (letters from
// 'A' and 'a' on), 5 and 7 (letters up to 'Z' and 'z'); every other high
// nibble, the bytes of 0x80 and above included, has a class of its own.
alignas(16) constexpr signed char CLASS_OF_HIGH[16] = {0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10};
// For each low nibble, the classes in which it is not in the alphabet.
alignas(16) constexpr signed char FOREIGN_BY_LOW[16] = {0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                                        0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A};
// The value's offset by high nibble: '/' takes the entry below '+'s.
alignas(16) constexpr signed char OFFSET_OF_HIGH[16] = {0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0};

__attribute__((target("ssse3"))) inline __m128i table_of(const signed char (&entries)[16]) {
    return _mm_load_si128(reinterpret_cast<const __m128i *>(entries));
}

// The values of sixteen characters, and whether all of them are in the
// alphabet.
__attribute__((target("ssse3"))) inline bool sextets_of(__m128i c, __m128i *values) {
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i high = _mm_and_si128(_mm_srli_epi32(c, 4), nibble);
    const __m128i foreign = _mm_and_si128(_mm_shuffle_epi8(table_of(FOREIGN_BY_LOW), _mm_and_si128(c, nibble)),
                                          _mm_shuffle_epi8(table_of(CLASS_OF_HIGH), high));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(foreign, _mm_setzero_si128())) != 0xFFFF) return false;
    const __m128i slash = _mm_cmpeq_epi8(c, _mm_set1_epi8('/'));
    *values = _mm_add_epi8(c, _mm_shuffle_epi8(table_of(OFFSET_OF_HIGH), _mm_add_epi8(high, slash)));
    return true;
}

// Four values a b c d in each 32-bit lane to the lane's three bytes, in
// order at the front of each 128-bit lane (12 bytes each).
__attribute__((target("ssse3"))) inline __m128i packed_groups(__m128i values) {
    const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));  // a*64+b, c*64+d
    const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));     // 24 bits per lane
    return _mm_shuffle_epi8(groups, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
}

__attribute__((target("ssse3"))) const char *decode_run_ssse3(const char *p, const char *end, unsigned char **out) {
    unsigned char *o = *out;
    while (end - p >= 16) {
        __m128i values;
        if (!sextets_of(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), &values)) break;
        const __m128i bytes = packed_groups(values);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(o), bytes);
        const int32_t tail = _mm_cvtsi128_si32(_mm_srli_si128(bytes, 8));
        std::memcpy(o + 8, &tail, 4);
        o += 12;
        p += 16;
    }
    *out = o;
    return p;
}

__attribute__((target("avx2"))) inline __m256i table_of_both_lanes(const signed char (&entries)[16]) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(entries)));
}

__attribute__((target("avx2"))) const char *decode_run_avx2(const char *p, const char *end, unsigned char **out) {
    const __m256i class_of_high = table_of_both_lanes(CLASS_OF_HIGH);
    const __m256i foreign_by_low = table_of_both_lanes(FOREIGN_BY_LOW);
    const __m256i offset_of_high = table_of_both_lanes(OFFSET_OF_HIGH);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    unsigned char *o = *out;
    while (end - p >= 32) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        const __m256i high = _mm256_and_si256(_mm256_srli_epi32(c, 4), nibble);
        const __m256i foreign = _mm256_and_si256(_mm256_shuffle_epi8(foreign_by_low, _mm256_and_si256(c, nibble)),
                                                 _mm256_shuffle_epi8(class_of_high, high));
        if (!_mm256_testz_si256(foreign, foreign)) break;
        const __m256i slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
        const __m256i values = _mm256_add_epi8(c, _mm256_shuffle_epi8(offset_of_high, _mm256_add_epi8(high, slash)));
        const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
        const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        const __m256i lanes = _mm256_shuffle_epi8(
            groups, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9, 8,
                                     14, 13, 12, -1, -1, -1, -1));
        // The two lanes' twelve bytes side by side.
        const __m256i bytes = _mm256_permutevar8x32_epi32(lanes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm256_castsi256_si128(bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(o + 16), _mm256_extracti128_si256(bytes, 1));
        o += 24;
        p += 32;
    }
    // What is left of the run, sixteen at a time.
    *out = o;
    return decode_run_ssse3(p, end, out);
}

const Base64Vectors processor_has = processor_vectors();

#endif

// Decodes whole groups from the front of [p, end) while they hold alphabet
// characters only, a vector at a time; returns where it stopped, with out
// moved behind the bytes written.
inline const char *decode_vectors(const char *p, const char *end, unsigned char **out) {
#if defined(ZIDUVE_BASE64_VECTORS)
    const Base64Vectors use = processor_has < vector_limit ? processor_has : vector_limit;
    if (use == Base64Vectors::Avx2) return decode_run_avx2(p, end, out);
    if (use == Base64Vectors::Ssse3) return decode_run_ssse3(p, end, out);
#else
    (void)end;
    (void)out;
#endif
    return p;
}

}  // namespace

Base64Vectors base64_vectors() {
#if defined(ZIDUVE_BASE64_VECTORS)
    return processor_has < vector_limit ? processor_has : vector_limit;
#else
    return Base64Vectors::None;
#endif
}

void limit_base64_vectors(Base64Vectors most) { vector_limit = most; }

namespace {

// The values of a group's four characters, each already at its place in
// the group's 24 bits; a byte outside the alphabet sets the top bit.
constexpr uint32_t FOREIGN = 0x80000000u;
struct PlacedSextets {
    uint32_t at[4][256] = {};
    constexpr PlacedSextets() {
        for (int place = 0; place < 4; ++place) {
            for (int c = 0; c < 256; ++c) {
                const unsigned v = sextets.of[c];
                at[place][c] = v == OUTSIDE ? FOREIGN : static_cast<uint32_t>(v) << (18 - 6 * place);
            }
        }
    }
};
constexpr PlacedSextets placed;

// readable: how many characters of input may be read as a block (none of
// them the terminator). Whole groups of alphabet characters within them
// take four look-ups and one test each; everything else (line breaks,
// padding, foreign characters, the end of the text and all behind the
// readable part) goes by the rules one group at a time, as it always did.
int32_t decode(unsigned char *output, const char *input, int32_t count, std::size_t readable) {
    output[0] = '\0';
    if (input[0] == '\0') return 0;

    unsigned char *out = output;
    const char *p = input;
    const char *const block_end = input + readable;
    for (;;) {
        // The count stops the decoding only where it reaches 0 exactly: a
        // run of whole groups ends there at the latest.
        const char *run_end = block_end;
        if (count > 0 && count % 4 == 0 && block_end - p > count) run_end = p + count;
        const char *const run_start = p;
        p = decode_vectors(p, run_end, &out);
        while (run_end - p >= 4) {
            const auto *q = reinterpret_cast<const unsigned char *>(p);
            const uint32_t bits = placed.at[0][q[0]] | placed.at[1][q[1]] | placed.at[2][q[2]] | placed.at[3][q[3]];
            if (bits & FOREIGN) break;
            out[0] = static_cast<unsigned char>(bits >> 16);
            out[1] = static_cast<unsigned char>(bits >> 8);
            out[2] = static_cast<unsigned char>(bits);
            out += 3;
            p += 4;
        }
        if (p != run_start) {
            count -= static_cast<int32_t>(p - run_start);
            if (count == 0) break;
            // Line breaks between groups; the terminator stops the skip.
            if (*p == '\r' || *p == '\n') {
                while (*p == '\r' || *p == '\n') ++p;
                continue;
            }
        }

        const unsigned s0 = sextet(p[0]);
        if (s0 == OUTSIDE) break;
        // A group ends at the terminator: nothing behind it is read.
        const unsigned s1 = sextet(p[1]);
        const unsigned s2 = p[1] != '\0' ? sextet(p[2]) : OUTSIDE;
        const unsigned s3 = p[1] != '\0' && p[2] != '\0' ? sextet(p[3]) : OUTSIDE;

        if ((s1 | s2 | s3) > 63) {
            // A partial group: "xy==" gives one byte, "xyz=" two; a
            // character outside the alphabet counts as 0 and ends the text.
            const unsigned v1 = s1 > 63 ? 0 : s1;
            *out++ = static_cast<unsigned char>(((s0 << 2) | (v1 >> 4)) & 0xFFu);
            if (s1 <= 63 && s2 <= 63) *out++ = static_cast<unsigned char>(((s1 << 4) | (s2 >> 2)) & 0xFFu);
            break;
        }
        out[0] = static_cast<unsigned char>(((s0 << 2) | (s1 >> 4)) & 0xFFu);
        out[1] = static_cast<unsigned char>(((s1 << 4) | (s2 >> 2)) & 0xFFu);
        out[2] = static_cast<unsigned char>(((s2 << 6) | s3) & 0xFFu);
        out += 3;

        p += 4;
        // Line breaks are allowed between groups only.
        while (*p == '\r' || *p == '\n') ++p;

        // Skipped line breaks are not counted, so broken text ends at its end.
        count -= 4;
        if (count == 0) break;
    }
    *out = '\0';
    return static_cast<int32_t>(out - output);
}

}  // namespace

int32_t decode_base64(unsigned char *output, const char *input, int32_t count) {
    // The count is the text's length at every caller; a count of 0 or less
    // never stops the decoding, and a larger one is not trusted for reads.
    const std::size_t readable = count > 0 ? strnlen(input, static_cast<std::size_t>(count)) : std::strlen(input);
    return decode(output, input, count, readable);
}

int32_t decode_base64_text(unsigned char *output, const char *input, std::size_t length) {
    // A count that equals the length can only stop the decoding where the
    // text ends anyway.
    return decode(output, input, static_cast<int32_t>(length), length);
}

int32_t decode_base64_within(unsigned char *output, const char *input, std::size_t room) {
    // A count of room can only reach 0 where a text of room characters
    // ends; a shorter one ends at its terminator before that, where the
    // decoding of the measured text ends too. No byte past input[room] is
    // read, and the text need not be measured first.
    return decode(output, input, static_cast<int32_t>(room), room);
}

}  // namespace ziduve
