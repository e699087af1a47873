// decode_base64 on any text, and on the Base64 form of any bytes.
//
// The input as a text: a heap block of exactly its length and terminator,
// decoded into a heap block of exactly the largest output that a text of
// that length can give, so that AddressSanitizer reports a read past the
// terminator or a write past the bound.
//
// Either way the result must be that of a plain model of the decoding
// rules, one character at a time, for the count that callers pass (the
// length) and for others (shorter, longer, 0 and below).
//
// The input as bytes: encoded here with padding and CR LF line breaks
// between groups, the decoder must give the bytes back.
//
// The vector paths (each that the processor has) against the same model:
// the text and its front cut to every length around the vector widths, at
// every alignment within a vector.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "utils/utils.h"

using namespace ziduve;

namespace {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using HeapBlock = std::unique_ptr<unsigned char[], FreeDeleter>;

HeapBlock heap_copy(const void *bytes, std::size_t size) {
    HeapBlock block(static_cast<unsigned char *>(std::malloc(size ? size : 1)));
    if (!block) std::abort();
    if (size) std::memcpy(block.get(), bytes, size);
    return block;
}

std::string encoded_in_lines(const uint8_t *data, std::size_t size, std::size_t groups_per_line) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    std::size_t groups = 0;
    for (std::size_t i = 0; i < size; i += 3) {
        const std::size_t left = size - i;
        const uint32_t bits = static_cast<uint32_t>(data[i]) << 16 |
                              (left > 1 ? static_cast<uint32_t>(data[i + 1]) << 8 : 0) | (left > 2 ? data[i + 2] : 0);
        text += alphabet[bits >> 18 & 63];
        text += alphabet[bits >> 12 & 63];
        text += left > 1 ? alphabet[bits >> 6 & 63] : '=';
        text += left > 2 ? alphabet[bits & 63] : '=';
        if (groups_per_line && ++groups % groups_per_line == 0) text += "\r\n";
    }
    return text;
}

// The rules as written: groups of four, the end of the text a character
// outside the alphabet, a partial group kept in part, line breaks skipped
// between groups only, the count lowered by four per group.
std::string model(const std::string &text, int32_t count) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto at = [&text](std::size_t i) { return i < text.size() ? text[i] : '\0'; };
    const auto in_alphabet = [](char c) { return c != '\0' && alphabet.find(c) != std::string::npos; };
    const auto sextet = [&](char c) { return in_alphabet(c) ? static_cast<unsigned>(alphabet.find(c)) : 0u; };
    std::string out;
    if (text.empty()) return out;
    std::size_t i = 0;
    for (;;) {
        const char c0 = at(i);
        const char c1 = at(i + 1);
        // Nothing behind the end of the text is part of a group.
        const char c2 = c1 != '\0' ? at(i + 2) : '\0';
        const char c3 = c1 != '\0' && c2 != '\0' ? at(i + 3) : '\0';
        if (!in_alphabet(c0)) break;
        const unsigned s0 = sextet(c0), s1 = sextet(c1), s2 = sextet(c2), s3 = sextet(c3);
        const char b0 = static_cast<char>((s0 << 2 | s1 >> 4) & 0xFF);
        const char b1 = static_cast<char>((s1 << 4 | s2 >> 2) & 0xFF);
        const char b2 = static_cast<char>((s2 << 6 | s3) & 0xFF);
        if (!in_alphabet(c1) || !in_alphabet(c2)) {
            out += b0;
            break;
        }
        if (!in_alphabet(c3)) {
            out += b0;
            out += b1;
            break;
        }
        out += b0;
        out += b1;
        out += b2;
        i += 4;
        while (at(i) == '\r' || at(i) == '\n') ++i;
        count -= 4;
        if (count == 0) break;
    }
    return out;
}

int32_t decode_text(const std::string &text, HeapBlock &output, int32_t count) {
    const HeapBlock input = heap_copy(text.c_str(), text.size() + 1);
    const std::size_t bound = fuzz::base64_output_bound(text.size());
    output.reset(static_cast<unsigned char *>(std::malloc(bound)));
    if (!output) std::abort();
    const int32_t written = decode_base64(output.get(), reinterpret_cast<const char *>(input.get()), count);
    FUZZ_CHECK(written >= 0 && static_cast<std::size_t>(written) < bound);
    FUZZ_CHECK(output[written] == '\0');
    const std::string expected = model(text, count);
    FUZZ_CHECK(expected.size() == static_cast<std::size_t>(written));
    FUZZ_CHECK(std::memcmp(output.get(), expected.data(), expected.size()) == 0);
    return written;
}

int32_t decode_text(const std::string &text, HeapBlock &output) {
    const int32_t written = decode_text(text, output, static_cast<int32_t>(text.size()));
    // The caller that knows the length gets the same.
    const HeapBlock input = heap_copy(text.c_str(), text.size() + 1);
    HeapBlock again(static_cast<unsigned char *>(std::malloc(fuzz::base64_output_bound(text.size()))));
    if (!again) std::abort();
    FUZZ_CHECK(decode_base64_text(again.get(), reinterpret_cast<const char *>(input.get()), text.size()) == written);
    FUZZ_CHECK(std::memcmp(again.get(), output.get(), static_cast<std::size_t>(written) + 1) == 0);
    return written;
}

// The text at an offset of align bytes into its heap block.
void decode_aligned(const std::string &text, std::size_t align) {
    const std::size_t bound = fuzz::base64_output_bound(text.size());
    HeapBlock block(static_cast<unsigned char *>(std::malloc(align + text.size() + 1)));
    HeapBlock output(static_cast<unsigned char *>(std::malloc(bound)));
    if (!block || !output) std::abort();
    std::memcpy(block.get() + align, text.c_str(), text.size() + 1);
    const auto length = static_cast<int32_t>(text.size());
    const int32_t written = decode_base64(output.get(), reinterpret_cast<const char *>(block.get() + align), length);
    const std::string expected = model(text, length);
    FUZZ_CHECK(static_cast<std::size_t>(written) == expected.size() && output[written] == '\0');
    FUZZ_CHECK(std::memcmp(output.get(), expected.data(), expected.size()) == 0);
}

void compare_vector_paths(const std::string &text) {
    for (const Base64Vectors kind : {Base64Vectors::Ssse3, Base64Vectors::Avx2}) {
        limit_base64_vectors(kind);
        if (base64_vectors() != kind) continue;
        for (std::size_t width : {std::size_t{16}, std::size_t{32}, std::size_t{64}}) {
            for (std::size_t length = width - 5; length <= width + 5 && length <= text.size(); ++length) {
                for (std::size_t align = 0; align < 32; ++align) decode_aligned(text.substr(0, length), align);
            }
        }
        for (std::size_t align = 0; align < 32; ++align) decode_aligned(text, align);
    }
    limit_base64_vectors(Base64Vectors::Avx2);
}

bool all_in_alphabet(const std::string &text) {
    for (const char c : text) {
        if (!isbase64(c)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    HeapBlock output;

    // Any text, up to its first NUL as every caller hands it over.
    const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    const int32_t written = decode_text(text, output);
    // The bound is reached: a text of alphabet characters only decodes whole.
    if (all_in_alphabet(text))
        FUZZ_CHECK(static_cast<std::size_t>(written) + 1 == fuzz::base64_output_bound(text.size()));
    // Other counts, from the input's first byte.
    if (size > 0) {
        const auto length = static_cast<int32_t>(text.size());
        const int32_t shift = static_cast<int8_t>(data[0]);
        for (const int32_t count : {length - 4 * (shift & 7), length + shift, 0, -1, 4 * shift})
            decode_text(text, output, count);
    }

    compare_vector_paths(text);

    // Bytes through an encoder and back, in one line and in lines of 76.
    for (const std::size_t groups_per_line : {std::size_t{0}, std::size_t{19}}) {
        const std::string encoded = encoded_in_lines(data, size, groups_per_line);
        const int32_t decoded = decode_text(encoded, output);
        FUZZ_CHECK(static_cast<std::size_t>(decoded) == size);
        FUZZ_CHECK(size == 0 || std::memcmp(output.get(), data, size) == 0);
        compare_vector_paths(encoded);
    }
    return 0;
}
