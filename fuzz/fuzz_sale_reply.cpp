// The rewrite of a sale reply that the exchange accepted: six fields, a
// length field and a zlib part, as finish_sale_reply takes them from
// buffer.reply_text, put there through the reply area as the exchange puts
// them (over the reply of the input before, which must not show behind).
//
// Input: the reply bytes as received, except for two leading marker bytes
// that build a 06000 reply around a zlib part made here, so that the
// unpacking and its bounds are reached with content of every kind:
//   0xFE text...          the text, compressed
//   0xFF l0 l1 l2 text... the text filled up with blanks to the 24-bit
//                         length l (at most a little beyond the work area),
//                         compressed: the size bounds are reached while the
//                         decoding, which ends at the first blank, stays as
//                         quick as for the text alone

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "commusb/reply_area.h"
#include "fuzz_bytes.h"
#include "fuzz_check.h"
#include "libsat/libsat.h"
#include "ziduve.h"

using namespace ziduve;

namespace {

constexpr unsigned char MARK_TEXT = 0xFE;
constexpr unsigned char MARK_REPEATED = 0xFF;
constexpr std::size_t LONGEST_REPEATED = WORK_AREA_SIZE + 16;
constexpr char SALE_FIELDS[] = "000042|06000|0000|Emitido com sucesso + conteudo notificacao|0000|fuzz|";

unsigned char *work_block;

std::string compressed_sale_reply(const std::string &plain) { return fuzz::with_packed(SALE_FIELDS, plain); }

std::string reply_from_input(const uint8_t *data, std::size_t size) {
    const auto *text = reinterpret_cast<const char *>(data);
    if (size >= 1 && data[0] == MARK_TEXT) return compressed_sale_reply(std::string(text + 1, size - 1));
    if (size >= 4 && data[0] == MARK_REPEATED) {
        std::size_t length = data[1] | static_cast<std::size_t>(data[2]) << 8 | static_cast<std::size_t>(data[3]) << 16;
        if (length > LONGEST_REPEATED) length = LONGEST_REPEATED;
        std::string plain(text + 4, size - 4);
        plain.resize(length, ' ');
        return compressed_sale_reply(plain);
    }
    return std::string(text, size);
}

// Offset of the sixth "|" of the reply read as a text, or npos.
std::size_t sixth_pipe(const char *text, std::size_t size) {
    const std::size_t length = strnlen(text, size);
    std::size_t found = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] == '|' && ++found == 6) return i;
    }
    return std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const std::string reply = reply_from_input(data, size);
    const std::size_t received = reply.size() < MAX_REPLY_BODY ? reply.size() : MAX_REPLY_BODY;
    unsigned char *work_area = fuzz::heap_block_once(work_block, WORK_AREA_SIZE);

    // As the exchange leaves a sale's reply (ReplyTail::terminated): the
    // received bytes and a terminator, and behind them whatever the reply
    // of the input before left there.
    reply_area::begin_exchange(&buffer);
    reply_area::take(&buffer, 0, [&](char *at) {
        std::memcpy(at, reply.data(), received);
        return received;
    });
    reply_area::accept(&buffer, received, ReplyTail::terminated);
    std::memset(work_area, 0, WORK_AREA_SIZE);

    const bool rewritten = finish_sale_reply(received, work_area);

    FUZZ_CHECK(fuzz::terminated_within(buffer.reply_text, sizeof buffer.reply_text));
    FUZZ_CHECK(fuzz::terminated_within(Base64ToAscii(), DECODED_PAYLOAD_SIZE));

    const std::size_t pipe = sixth_pipe(reply.data(), received);
    if (!rewritten || pipe == std::string::npos) {
        // Left as received.
        FUZZ_CHECK(std::memcmp(buffer.reply_text, reply.data(), received) == 0);
    } else {
        // The six fields stay; behind them the text ends at the pipe or the
        // pipe is followed by the unpacked text.
        FUZZ_CHECK(std::memcmp(buffer.reply_text, reply.data(), pipe) == 0);
        FUZZ_CHECK(buffer.reply_text[pipe] == '\0' || buffer.reply_text[pipe] == '|');
    }
    // Nothing of an earlier reply behind the text: a rewritten text has no
    // NUL inside, a reply left as received ends where it was received.
    const std::size_t end = rewritten && pipe != std::string::npos ? std::strlen(buffer.reply_text) : received;
    const char *behind = buffer.reply_text + end;
    FUZZ_CHECK(behind[0] == '\0' && std::memcmp(behind, behind + 1, sizeof buffer.reply_text - end - 1) == 0);
    return 0;
}
