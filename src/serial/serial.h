// Serial port access and SAT device discovery. serial.cpp implements this
// interface once over the primitives of one backend per operating system
// (serial_platform.h); nothing else in the library knows which one is
// linked.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ziduve {

// An open serial port; null means no port. Every operation accepts null.
struct SerialPort;
using serial_handle = SerialPort *;

inline constexpr std::size_t PORT_NAME_MAX = 27;     // characters of a name used for the open path
inline constexpr std::size_t FIND_NAME_SIZE = 32;    // buffer of find_serial
inline constexpr std::size_t PORT_LIST_SIZE = 1024;  // port_list with its terminator
inline constexpr std::size_t WRITE_CHUNK = 512;

// ---- Results of this layer ----------------------------------------------
// CloseResult and FindResult hold the integers that close_serial and
// find_serial are documented to return (a failed close 0, a search without
// a SAT -1); the port manager passes close_serial's on unchanged.

// How an open went: opened, or why it gave no port (another opener holds
// it; anything else). The platform's open_port reports the same.
enum class OpenResult { opened, in_use, failed };
enum class CloseResult : int32_t { failed = 0, closed = 1 };
enum class FindResult : int32_t { found = 0, no_sat = -1 };
// The log message of an open that ended so.
const char *describe(OpenResult result);

// Opens and configures the port (115200 8N1, raw); null on any failure,
// with how the open went in *result when that is given.
serial_handle open_serial(const char *name, OpenResult *result = nullptr);
// closed for null and when the system closed the port.
CloseResult close_serial(serial_handle handle);
// Discards unread input, then waits (bounded) for output to drain.
void purge_serial(serial_handle handle);
// Discards unread input only; returns how many bytes the port held.
uint32_t discard_input(serial_handle handle);
// Reads up to count bytes within *budget whole seconds, counted in
// milliseconds of the monotonic clock from the start of the read; lowers
// *budget by the whole seconds that passed. Returns the bytes placed in
// buffer.
uint32_t read_serial_block(uint8_t *buffer, serial_handle handle, uint32_t count, int32_t *budget);

// Asked after each platform read that left a block unfinished, with the
// bytes placed so far; true ends the block read there.
struct ReadStallCheck {
    bool (*stop)(void *context, uint32_t got);
    void *context;
};
// read_serial_block for a budget in milliseconds, lowered by the
// milliseconds that passed (below 0 when the process was held up past it).
// A block that arrives whole is taken however long it took.
uint32_t read_serial_block_ms(uint8_t *buffer, serial_handle handle, uint32_t count, int64_t *budget_ms,
                              const ReadStallCheck *stall = nullptr);
// Writes count bytes in chunks; count when all went out, -1 after repeated
// failures, 0 for null or a count of 0.
int32_t write_serial_block(const uint8_t *data, serial_handle handle, uint32_t count);
// True once a read or write on the port met a line that hung up (the device
// went away): the port is dead for good and only a new open can help.
bool serial_hung_up(serial_handle handle);

// Ports of attached SAT devices, ";"-separated, in static storage.
const char *list_serial();
// Finds the SAT's port; name is a FIND_NAME_SIZE buffer. found also when the
// SAT is on the bus but none of its ports opened: name then holds the last
// one tried.
FindResult find_serial(char *name);

// The calling process's identifier, as the log shows it.
int32_t process_id();

}  // namespace ziduve
