// The exported commands, their shared call frame, and the load and unload
// routines of the module.
#pragma once

#include <cstddef>
#include <cstdint>

#include "commusb/commusb.h"

namespace ziduve {

// The per-call record shared by all commands and the exchange engine.
extern CommandBuffer buffer;

// The document decoded from the Base64 field of the last sale,
// cancellation or log extraction.
inline constexpr std::size_t DECODED_PAYLOAD_SIZE = 2097152;
extern unsigned char lastbase64EncData[DECODED_PAYLOAD_SIZE];

// Work copies of long text arguments: at most this many characters.
inline constexpr std::size_t WORK_COPY_SIZE = 1048576;

// What the sale, the cancellation and the log extraction do with a reply
// that the exchange accepted into buffer.reply_text (received bytes).
inline constexpr std::size_t WORK_AREA_SIZE = 2097152;
// Rewrites a 06000 sale reply with its compressed part unpacked (work_area:
// WORK_AREA_SIZE bytes of any content); false when that part does not
// unpack or the result would not fit. reply_text[received] is zero; bytes
// behind it may be an earlier reply's (ReplyTail::terminated) and are
// cleared as far as the rewritten text does not reach.
bool finish_sale_reply(std::size_t received, unsigned char *work_area);
// The delivery-address edit of a sale document: a NUL-terminated text of
// length characters in a block of capacity bytes, edited in place; returns
// its length afterwards.
std::size_t add_delivery_complement(char *document, std::size_t length, std::size_t capacity);
// Decode the reply's Base64 document into lastbase64EncData.
void finish_cancel_reply();
// reply_text[received] is zero (a log reply of received bytes).
void finish_log_reply(std::size_t received);
// Decodes a Base64 text into lastbase64EncData; every writer of the buffer
// goes through these three, so that its zero-filling can stop where it was
// written. Each returns how many bytes it wrote, the terminator included.
std::size_t decode_to_payload(const char *text);
// The same for a text whose length the caller has measured.
std::size_t decode_to_payload(const char *text, std::size_t length);
// The same for a text terminated at text[room] or before it, unmeasured.
std::size_t decode_within_to_payload(const char *text, std::size_t room);
// False when the decoded-payload buffer holds a byte other than zero past
// what the three above wrote (checking builds test it after each command).
bool payload_extent_holds();

// Run by the module when it is loaded into a process and when it leaves.
void DLLloadConfig();
void DLLFree();
// The load routine in its two halves, for a module whose load notification
// must not touch devices: the configuration and the banner, then the port
// as the configuration asks. The port half runs once, at the first
// prepare_port_once after load_configuration (DLLloadConfig runs both; on
// a module loaded that way every later call does nothing).
void load_configuration();
void prepare_port_once();

}  // namespace ziduve
