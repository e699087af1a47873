// The device link: the one open port (port manager) and one exchange of a
// request and its reply with the device (exchange engine).
//
// Glossary of the names that this unit keeps because the library's
// interface description uses them:
//   commusb        this unit, the device link. It holds no USB code: the
//                  device is reached as a serial port (serial/).
//   comm_config    the port manager's state: the port name it holds, the
//                  open port, why the last open failed.
//   CommandBuffer  the record of one command call, shared by all commands.
//   frame          a wire frame (protocolo/protocolo.h). A command's call
//                  frame, the steps every command runs, is CallFrame
//                  (libsat/call_frame.h).
//   budget         how long the reads of one exchange may wait, in whole
//                  seconds as configured, counted in milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "result_texts.h"
#include "serial/serial.h"
#include "utils/written_extent.h"

namespace ziduve {

inline constexpr std::size_t REQUEST_TEXT_SIZE = 1048576;
inline constexpr std::size_t REPLY_TEXT_SIZE = 2097152;
inline constexpr std::size_t FRAME_OUT_SIZE = 1048576;
inline constexpr std::size_t COMMAND_NAME_SIZE = 64;
inline constexpr std::size_t ERROR_TEXT_SIZE = 256;

// The record of one command call, shared by all commands. It starts all
// zero (static storage); its three large fields are written only through
// their extents.
struct CommandBuffer {
    char request_text[REQUEST_TEXT_SIZE];
    char reply_text[REPLY_TEXT_SIZE];
    uint8_t frame_out[FRAME_OUT_SIZE];
    char command_name[COMMAND_NAME_SIZE];
    int32_t session_number;
    int32_t timeout_seconds;
    int32_t error_code;
    char error_text[ERROR_TEXT_SIZE];
    WrittenExtent request_written;
    WrittenExtent reply_written;
    WrittenExtent frame_written;
};

// Results of sendto_serial. The values are the codes that error_code
// holds after a failure (open_failed aside, whose error_code is the port
// manager's result).
enum class ExchangeResult : int32_t {
    ok = 0,
    open_failed = -1,
    write_failed = 1,
    short_read = 2,  // a read came up short while its budget had run below 0
    // 3 is not given: a good data frame without a leading session number
    // is noise, passed over like a bad frame.
    short_write = 4,
    request_too_long = 5,
    timeout = 0x8000,  // the budget of a header or a body read ran out
};
// The log message of a result.
const char *describe(ExchangeResult result);
constexpr int32_t code_of(ExchangeResult result) { return static_cast<int32_t>(result); }

// Longest request whose frame fits frame_out.
inline constexpr std::size_t MAX_REQUEST_LENGTH = FRAME_OUT_SIZE - 9;
// Longest reply body that fits reply_text behind its header, with its
// checksum byte, and still leaves the reply text terminated.
inline constexpr std::size_t MAX_REPLY_BODY = REPLY_TEXT_SIZE - 13 - 1;

// ---- Port manager --------------------------------------------------------

inline constexpr std::size_t COMM_PORT_NAME_SIZE = 20;

struct CommConfig {
    char port_name[COMM_PORT_NAME_SIZE];
    serial_handle handle;
    // How the last open went: the log tells a port that another process
    // holds from one that is not there.
    OpenResult open_result;
};

extern CommConfig comm_config;

// Results of set_comm, init_comm and find_comm, with the integers that they
// are documented to return (an exchange whose open failed keeps one in
// error_code). close_comm answers with the serial layer's CloseResult.
enum class PortResult : int32_t {
    ok = 0,
    not_opened = 1,     // init_comm, find_comm: no port could be opened
    name_refused = -1,  // set_comm: no name given
};
// The log message of a result; not_opened says why the last open failed.
const char *describe(PortResult result);
constexpr int32_t code_of(PortResult result) { return static_cast<int32_t>(result); }

PortResult set_comm(const char *name);
PortResult init_comm(const char *name);
PortResult find_comm();
// closed also when no port was open; the handle is cleared either way.
CloseResult close_comm();
void purge_comm();
// Discards input left in the open port; returns how many bytes it held.
uint32_t discard_comm_input();
// The open port's line hung up: it is dead until opened again.
bool comm_hung_up();
const char *list_comm();

// ---- Exchange engine -----------------------------------------------------

// What an accepted reply body has behind it in reply_text: zero bytes, or
// one zero byte and then, within reply_written's extent, whatever an
// earlier reply left there, for a caller that rewrites the reply and clears
// behind its own text (a sale's unpacked text overwrites most of them).
enum class ReplyTail { cleared, terminated };

// Which good data frames answer a command. Any other is a late reply to an
// earlier request (the device may still have been busy with it when this
// request went out): it is dropped and the next frame read.
enum class ReplyMatch {
    own_session,           // the body's leading number is the command's session number
    own_or_asked_session,  // that, or the session that the command asks about
    fiscal_session,        // its result code is a sale's (06xxx), a cancellation's (07xxx) or its own (19xxx)
};

// What the exchange takes from the command beside its record.
struct ExchangeCall {
    ReplyMatch match = ReplyMatch::own_session;
    int32_t asked_session = 0;  // for own_or_asked_session
    // The command logs its whole reply itself above level 1; at level 1 the
    // received line splits out a CCCC field too.
    bool logs_own_reply = false;
    ReplyTail tail = ReplyTail::cleared;
};

// Sends length bytes of record->request_text and waits for the reply.
// A length beyond MAX_REQUEST_LENGTH (or below 0) is refused unsent.
// Whatever reply_text held before, it leaves there what a clearing
// followed by this exchange's reads leaves, success or not (but for the
// bytes behind the body's terminator with ReplyTail::terminated).
// The header reads and the body reads each wait at least
// record->timeout_seconds, counted in milliseconds of the monotonic clock;
// timeout_seconds ends lowered by the whole seconds the header reads took.
// With keep_open 0 the port is let go at the end, whatever the outcome.
ExchangeResult sendto_serial(CommandBuffer *record, int32_t length, const ExchangeCall &call = {});

// Clears the record to zero bytes. Its large fields are cleared as far as
// their extents, so the content is that of a full clearing at the cost of
// what was used (and a record in static storage that was never written
// keeps its megabytes out of resident memory).
void clear_record(CommandBuffer *record);
// clear_record but for reply_text: the exchange clears only the part of it
// that the new reply does not overwrite (the previous sale's reply is
// megabytes that the next one mostly overwrites). Until then reply_text
// holds the previous reply; a call that ends without an exchange clears it.
void clear_record_but_reply(CommandBuffer *record);

// False when a large field of the record or of the engine holds a byte
// other than zero past its extent: a writer went around the extent.
bool extents_hold(const CommandBuffer *record);

// Body length of the reply that the last successful sendto_serial left in
// reply_text (the body may hold NUL bytes); 0 after a failure.
uint32_t reply_length();

}  // namespace ziduve
