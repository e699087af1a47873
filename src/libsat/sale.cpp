// EnviarDadosVenda: the sale document, given an empty address complement
// where its delivery group lacks one, goes out compressed behind a length
// field. A 06000 reply's compressed part is unpacked over the reply (the
// reply area's rewrite) and its document decoded for Base64ToAscii; any
// other reply loses what lies behind its sixth field.
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "commusb/reply_area.h"
#include "libsat/call_frame.h"
#include "result_texts.h"
#include "utils/text_search.h"
#include "ziduve.h"

using namespace ziduve;

// The unpacked text is terminated where uncompress says it stopped writing,
// also when it fails; zlib reports that from 1.2.9 on.
static_assert(ZLIB_VERNUM >= 0x1290, "zlib 1.2.9 or later is needed");

namespace {

constexpr std::size_t LENGTH_FIELD_SIZE = 4;
constexpr char DELIVERY_FILLER[] = "\n<xCpl> </xCpl>";
constexpr std::size_t DELIVERY_FILLER_LENGTH = sizeof DELIVERY_FILLER - 1;  // 15

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using HeapBlock = std::unique_ptr<unsigned char[], FreeDeleter>;

// The conditions of the delivery-address edit, searched in the whole
// document: all of them, and all but the first, for a document known to
// hold "<entrega>".
bool delivery_edit_applies_with_group(const char *document, std::size_t length) {
    return text_contains(document, length, "<nro>") && !text_contains(document, length, "<xCpl>");
}

bool delivery_edit_applies(const char *document, std::size_t length) {
    return text_contains(document, length, "<entrega>") && delivery_edit_applies_with_group(document, length);
}

// The document's length (at most WORK_COPY_SIZE - 1 characters) and
// whether it holds "<entrega>", the first condition of the delivery edit:
// measured and searched a piece at a time, so that the search reads each
// piece from the cache that the measuring has just filled.
std::size_t measure_document(const char *document, bool *delivery) {
    constexpr std::string_view needle = "<entrega>";
    constexpr std::size_t PIECE = 8192;
    std::size_t length = 0;
    std::size_t searched = 0;  // every place before it was tried
    *delivery = false;
    for (;;) {
        const std::size_t room = std::min(PIECE, WORK_COPY_SIZE - 1 - length);
        const std::size_t piece = strnlen(document + length, room);
        length += piece;
        if (!*delivery && length - searched >= needle.size()) {
            *delivery = text_contains(document + searched, length - searched, needle);
            searched = length - (needle.size() - 1);
        }
        if (piece < room || length == WORK_COPY_SIZE - 1) return length;
    }
}

uint32_t load_le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The first unpacked bytes up to a zero byte are the reply's text.
//
// The text goes straight behind the fields when it fits there: no copy of
// a megabyte through the work area. The compressed part is first set aside
// in the work area (a tenth of the text's size, as sales compress), so
// that a reply that does not unpack there can be put back as received.
// Returns false, with reply_text as received and nothing decoded, when the
// text does not unpack or does not fit.
static_assert(REPLY_TEXT_SIZE <= WORK_AREA_SIZE, "a received reply's compressed part fits in the work area");

bool unpack_behind_fields(std::size_t fields, std::size_t received, uint32_t compressed, unsigned char *work_area,
                          std::size_t *text_end) {
    const std::size_t tail = received - fields;
    std::memcpy(work_area, buffer.reply_text + fields, tail);
    // One byte stays free so that the text is always terminated.
    // The areas are a few MiB: their sizes fit zlib's uLong (32 bits on Windows).
    uLongf unpacked = static_cast<uLongf>(sizeof buffer.reply_text - fields - 1);
    int z = Z_STREAM_ERROR;
    reply_area::rewrite_from(&buffer, fields, [&](char *at) {
        z = uncompress(reinterpret_cast<Bytef *>(at), &unpacked, work_area + LENGTH_FIELD_SIZE, compressed);
        return static_cast<std::size_t>(unpacked);
    });
    if (z == Z_OK) {
        const char *text = buffer.reply_text + fields;
        const std::size_t text_length = strnlen(text, unpacked);
        decode_to_payload(text, text_length);
        *text_end = fields + text_length;
        return true;
    }
    // Put back as received; the caller clears what the unpacking wrote
    // behind the received bytes.
    reply_area::rewrite_from(&buffer, fields, [&](char *at) {
        std::memcpy(at, work_area, tail);
        return tail;
    });
    return false;
}

// The text unpacked in the work area, for a reply whose text did not
// unpack behind its fields: whatever it unpacks to is decoded, and the
// reply is rewritten when the text unpacked and its part up to a zero
// byte fits. False otherwise, with reply_text as received.
bool unpack_in_work_area(std::size_t fields, uint32_t compressed, unsigned char *work_area, std::size_t *text_end) {
    // uncompress reports what it wrote, also when it fails, so a
    // terminator there gives the text of a zero-filled area.
    uLongf unpacked = WORK_AREA_SIZE - 1;
    const auto *packed = reinterpret_cast<const Bytef *>(buffer.reply_text + fields + LENGTH_FIELD_SIZE);
    const int z = uncompress(work_area, &unpacked, packed, compressed);
    work_area[unpacked] = 0;
    const char *text = reinterpret_cast<const char *>(work_area);
    const std::size_t text_length = std::strlen(text);
    decode_to_payload(text, text_length);
    if (z != Z_OK || fields + text_length >= sizeof buffer.reply_text) return false;
    reply_area::rewrite_from(&buffer, fields, [&](char *at) {
        std::memcpy(at, text, text_length);
        return text_length;
    });
    *text_end = fields + text_length;
    return true;
}

// Rewrites a 06000 reply: the six fields with their pipes, then the
// unpacked text behind the length field. False when the compressed part
// does not unpack or the result would not fit; reply_text is then as
// received.
bool unpack_sale_reply(char *sixth_pipe, std::size_t received, unsigned char *work_area, std::size_t *text_end) {
    const std::size_t fields = static_cast<std::size_t>(sixth_pipe + 1 - buffer.reply_text);
    if (fields + LENGTH_FIELD_SIZE > received) return false;
    const uint32_t compressed = load_le32(reinterpret_cast<const unsigned char *>(sixth_pipe + 1));
    if (compressed > received - fields - LENGTH_FIELD_SIZE) return false;
    return unpack_behind_fields(fields, received, compressed, work_area, text_end) ||
           unpack_in_work_area(fields, compressed, work_area, text_end);
}

}  // namespace

// A delivery group without a complement gets an empty one behind its
// number, and whatever follows the closing tag of the document goes.
// The document stays as it is when the edit cannot be made in place.
std::size_t ziduve::add_delivery_complement(char *document, std::size_t length, std::size_t capacity) {
    if (!delivery_edit_applies(document, length)) return length;
    char *number_end = std::strstr(document, "</nro>");
    if (number_end == nullptr || length + DELIVERY_FILLER_LENGTH >= capacity) return length;
    char *insert_at = number_end + 6;
    std::memmove(insert_at + DELIVERY_FILLER_LENGTH, insert_at,
                 length - static_cast<std::size_t>(insert_at - document) + 1);
    std::memcpy(insert_at, DELIVERY_FILLER, DELIVERY_FILLER_LENGTH);
    if (char *closing = std::strstr(document, "</CFe>")) {
        closing[6] = '\0';
        return static_cast<std::size_t>(closing + 6 - document);
    }
    return length + DELIVERY_FILLER_LENGTH;
}

bool ziduve::finish_sale_reply(std::size_t received, unsigned char *work_area) {
    // Zero bytes from text_end on when done: a reply left as received ends
    // where it was received, a rewritten one where its new text ends.
    std::size_t text_end = received;
    bool unpacked = true;
    const int32_t code = reply_code(buffer.reply_text);
    if (char *sixth = nth_pipe(buffer.reply_text, 6); sixth != nullptr) {
        if (code == 6000) unpacked = unpack_sale_reply(sixth, received, work_area, &text_end);
        else text_end = static_cast<std::size_t>(sixth - buffer.reply_text);  // the pipe and all behind it go
    }
    reply_area::end_rewrite(&buffer, text_end);
    return unpacked;
}

extern "C" ZIDUVE_API const char *ZIDUVE_CALL EnviarDadosVenda(int sessao, const char *codigoDeAtivacao,
                                                               const char *dadosVenda) {
    CallFrame call(commands::EnviarDadosVenda, sessao);
    if (!call.accept({codigoDeAtivacao, dadosVenda})) return nullptr;

    // Neither block is cleared: every text in them is terminated where it
    // ends, which reads as the zero-filled blocks would. Clearing would
    // cost 3 MiB of writes per sale, whatever its size.
    HeapBlock work_area(static_cast<unsigned char *>(std::malloc(WORK_AREA_SIZE)));
    HeapBlock document_block(static_cast<unsigned char *>(std::malloc(WORK_COPY_SIZE)));
    call.begin();
    if (!work_area || !document_block) return call.fail(TEXT_OUT_OF_MEMORY, "memoria insuficiente.");
    // The document as the work copy holds it: the first document_length
    // characters of the caller's text. It is copied only where the edit
    // applies; otherwise compressing the caller's text gives the same bytes.
    bool delivery = false;
    const std::size_t document_length = measure_document(dadosVenda, &delivery);

    if (logging_on()) {
        if (config.log_level >= 2)
            log_event(TAG_LIB, LEVEL_INFO, "%s:%d (args=codigoDeAtivacao=%.20s, dadosVenda=%.*s)", call.name(), sessao,
                      masked(codigoDeAtivacao), static_cast<int>(document_length), dadosVenda);
        else
            log_event(TAG_LIB, LEVEL_INFO, "%s:%d (args=codigoDeAtivacao=%.20s, dadosVenda=%ld)", call.name(), sessao,
                      masked(codigoDeAtivacao), static_cast<long>(document_length));
    }

    const unsigned char *source = reinterpret_cast<const unsigned char *>(dadosVenda);
    std::size_t source_length = document_length;
    if (delivery && delivery_edit_applies_with_group(dadosVenda, document_length)) {
        char *document = reinterpret_cast<char *>(document_block.get());
        std::memcpy(document, dadosVenda, document_length);
        document[document_length] = '\0';
        source_length = add_delivery_complement(document, document_length, WORK_COPY_SIZE);
        source = document_block.get();
    }

    uLongf compressed = WORK_AREA_SIZE;
    // source_length is bounded by the work copy, a few MiB: it fits zlib's uLong.
    if (compress2(work_area.get(), &compressed, source, static_cast<uLong>(source_length), 2) != Z_OK)
        return TEXT_COMPRESSION_FAILED;

    // Prefix, then the length of the compressed document least significant
    // byte first, then the document. A request too long for the frame is
    // refused by the exchange without being copied.
    const int32_t prefix = call.format("%06d|%s|%s|", sessao, call.name(), codigoDeAtivacao);
    const std::size_t total = static_cast<std::size_t>(prefix) + LENGTH_FIELD_SIZE + compressed;
    int32_t length = -1;
    if (prefix >= 0 && total <= MAX_REQUEST_LENGTH) {
        unsigned char length_field[LENGTH_FIELD_SIZE];
        for (std::size_t i = 0; i < LENGTH_FIELD_SIZE; ++i)
            length_field[i] = static_cast<unsigned char>(compressed >> (8 * i));
        const auto at = static_cast<std::size_t>(prefix);
        call.put_request(at, length_field, LENGTH_FIELD_SIZE);
        call.put_request(at + LENGTH_FIELD_SIZE, work_area.get(), compressed);
        length = static_cast<int32_t>(total);
    }
    if (!call.exchange(length, ReplyTail::terminated)) return call.result();

    document_block.reset();

    if (!finish_sale_reply(reply_length(), work_area.get())) return TEXT_COMPRESSION_FAILED;
    if (config.log_level >= 2)
        log_event(TAG_SAT_LIB, LEVEL_INFO, "%s:%d:lvl 2 mensagem recebida (%s)", call.name(), buffer.session_number,
                  buffer.reply_text);
    return buffer.reply_text;
}
