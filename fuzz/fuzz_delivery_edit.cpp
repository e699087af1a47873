// The delivery-address edit of a sale document, made in place in the work
// copy, against the edit done on a std::string.
//
// Input: one byte of room, then the document (up to its first NUL).
//   room < 0xE0   the block holds the document, its terminator and room
//                 bytes more: the bound of the edit is reached at every
//                 distance
//   room >= 0xE0  the document is filled up at its front with blanks to
//                 WORK_COPY_SIZE - 1 - (room & 0x1F) characters, in a
//                 block of WORK_COPY_SIZE, as the sale hands it over
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "libsat/libsat.h"

using namespace ziduve;

namespace {

constexpr std::string_view FILLER = "\n<xCpl> </xCpl>";

// The edit as the sale describes it, on a string without bounds.
std::string edited_text(const std::string &document, std::size_t capacity) {
    const auto has = [&](const char *tag) { return document.find(tag) != std::string::npos; };
    if (!has("<entrega>") || !has("<nro>") || has("<xCpl>")) return document;
    const std::size_t number_end = document.find("</nro>");
    if (number_end == std::string::npos || document.size() + FILLER.size() >= capacity) return document;
    std::string edited = document;
    edited.insert(number_end + 6, FILLER);
    const std::size_t closing = edited.find("</CFe>");
    if (closing != std::string::npos) edited.resize(closing + 6);
    return edited;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned room = data[0];
    const auto *text = reinterpret_cast<const char *>(data + 1);
    std::string document(text, strnlen(text, size - 1));

    std::size_t capacity = document.size() + 1 + room;
    if (room >= 0xE0) {
        capacity = WORK_COPY_SIZE;
        const std::size_t wanted = WORK_COPY_SIZE - 1 - (room & 0x1F);
        if (document.size() > wanted) document.resize(wanted);
        document.insert(0, wanted - document.size(), ' ');
    }

    // Exactly capacity bytes on the heap: a write past them is reported.
    char *block = static_cast<char *>(std::malloc(capacity));
    FUZZ_CHECK(block != nullptr);
    std::memcpy(block, document.c_str(), document.size() + 1);
    const std::size_t length = add_delivery_complement(block, document.size(), capacity);

    FUZZ_CHECK(fuzz::terminated_within(block, capacity));
    const std::string expected = edited_text(document, capacity);
    FUZZ_CHECK(std::strlen(block) == expected.size());
    FUZZ_CHECK(length == expected.size());
    FUZZ_CHECK(std::memcmp(block, expected.data(), expected.size()) == 0);
    std::free(block);
    return 0;
}
