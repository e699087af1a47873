// What the fuzz targets share: a check that stops the run with a message,
// so that libFuzzer records the input as a crash; a scratch folder; heap
// blocks and bounds for the sanitizers.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "scratch_dir.h"

#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

namespace fuzz {

// A folder of this run's own, removed when the run ends (one that crashes
// leaves it behind). The current directory stays as it is.
inline const std::filesystem::path &scratch_folder() {
    static const ziduve::test::ScratchDir dir(ziduve::test::ScratchDir::Enter::no);
    return dir.path();
}

// True when text holds a NUL within its first size bytes.
inline bool terminated_within(const void *text, std::size_t size) { return std::memchr(text, 0, size) != nullptr; }

// A zero-filled heap block of exactly size bytes, taken once for the life of
// the process: AddressSanitizer reports any access past its end.
inline unsigned char *heap_block_once(unsigned char *&slot, std::size_t size) {
    if (slot == nullptr) {
        slot = static_cast<unsigned char *>(std::calloc(size, 1));
        if (slot == nullptr) std::abort();
    }
    return slot;
}

// Largest output of decode_base64 for an input text of length bytes,
// terminator included: a group of four characters gives three bytes, a
// trailing one, two or three characters give one, one or two bytes (a lone
// character still yields a byte, its low bits taken as zero), and line
// breaks give nothing.
inline std::size_t base64_output_bound(std::size_t length) {
    static constexpr std::size_t tail[4] = {0, 1, 1, 2};
    return 3 * (length / 4) + tail[length % 4] + 1;
}

}  // namespace fuzz
