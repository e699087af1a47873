// The Base64 field of a cancellation reply (behind the sixth "|") and of a
// log extraction reply (behind the fifth, code 15000), decoded from
// buffer.reply_text into the decoded-payload buffer. Both leave the reply
// as received.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "commusb/reply_area.h"
#include "fuzz_check.h"
#include "libsat/libsat.h"
#include "ziduve.h"

using namespace ziduve;

namespace {

// Length of the field behind the n-th "|" of text, or -1 when there are
// fewer pipes.
long field_length_behind(const char *text, int n) {
    const char *p = text - 1;
    for (int i = 0; i < n; ++i) {
        p = std::strchr(p + 1, '|');
        if (p == nullptr) return -1;
    }
    return static_cast<long>(std::strlen(p + 1));
}

// The decoded document is terminated and no longer than its field allows.
void check_decoded(long field_length) {
    const auto *decoded = reinterpret_cast<const unsigned char *>(Base64ToAscii());
    FUZZ_CHECK(fuzz::terminated_within(decoded, DECODED_PAYLOAD_SIZE));
    if (field_length >= 0) {
        const std::size_t bound = fuzz::base64_output_bound(static_cast<std::size_t>(field_length));
        FUZZ_CHECK(std::memchr(decoded, 0, bound) != nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const std::size_t received = size < MAX_REPLY_BODY ? size : MAX_REPLY_BODY;
    // As the exchange leaves the reply of these two (ReplyTail::cleared):
    // the received bytes, zeros behind them.
    reply_area::begin_exchange(&buffer);
    reply_area::take(&buffer, 0, [&](char *at) {
        std::memcpy(at, data, received);
        return received;
    });
    reply_area::accept(&buffer, received, ReplyTail::cleared);

    finish_cancel_reply();
    FUZZ_CHECK(std::memcmp(buffer.reply_text, data, received) == 0);
    FUZZ_CHECK(buffer.reply_text[received] == '\0');
    check_decoded(field_length_behind(buffer.reply_text, 6));

    finish_log_reply(received);
    FUZZ_CHECK(std::memcmp(buffer.reply_text, data, received) == 0);
    const long log_field = field_length_behind(buffer.reply_text, 5);
    check_decoded(log_field);
    if (log_field < 0) FUZZ_CHECK(Base64ToAscii()[0] == '\0');
    return 0;
}
