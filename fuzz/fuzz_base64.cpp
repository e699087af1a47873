// decode_base64 on any text, and on the Base64 form of any bytes.
//
// The input as a text: a heap block of exactly its length and terminator,
// decoded into a heap block of exactly the largest output that a text of
// that length can give, so that AddressSanitizer reports a read past the
// terminator or a write past the bound.
//
// The input as bytes: encoded here with padding and CR LF line breaks
// between groups, the decoder must give the bytes back.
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
                              (left > 1 ? static_cast<uint32_t>(data[i + 1]) << 8 : 0) |
                              (left > 2 ? data[i + 2] : 0);
        text += alphabet[bits >> 18 & 63];
        text += alphabet[bits >> 12 & 63];
        text += left > 1 ? alphabet[bits >> 6 & 63] : '=';
        text += left > 2 ? alphabet[bits & 63] : '=';
        if (groups_per_line && ++groups % groups_per_line == 0) text += "\r\n";
    }
    return text;
}

int32_t decode_text(const std::string &text, HeapBlock &output) {
    const HeapBlock input = heap_copy(text.c_str(), text.size() + 1);
    const std::size_t bound = fuzz::base64_output_bound(text.size());
    output.reset(static_cast<unsigned char *>(std::malloc(bound)));
    if (!output) std::abort();
    const int32_t written =
        decode_base64(output.get(), reinterpret_cast<const char *>(input.get()), static_cast<int32_t>(text.size()));
    FUZZ_CHECK(written >= 0 && static_cast<std::size_t>(written) < bound);
    FUZZ_CHECK(output[written] == '\0');
    return written;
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
    if (all_in_alphabet(text)) FUZZ_CHECK(static_cast<std::size_t>(written) + 1 == fuzz::base64_output_bound(text.size()));

    // Bytes through an encoder and back, in one line and in lines of 76.
    for (const std::size_t groups_per_line : {std::size_t{0}, std::size_t{19}}) {
        const std::string encoded = encoded_in_lines(data, size, groups_per_line);
        const int32_t decoded = decode_text(encoded, output);
        FUZZ_CHECK(static_cast<std::size_t>(decoded) == size);
        FUZZ_CHECK(size == 0 || std::memcmp(output.get(), data, size) == 0);
    }
    return 0;
}
