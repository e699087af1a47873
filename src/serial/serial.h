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

// Results of find_serial.
inline constexpr int32_t FIND_SAT_FOUND = 0;
inline constexpr int32_t FIND_NO_SAT = -1;

// Why open_serial returned null.
enum class OpenFailure { none, in_use, other };

// Opens and configures the port (115200 8N1, raw); null on any failure,
// with its kind in *failure when that is given.
serial_handle open_serial(const char *name, OpenFailure *failure = nullptr);
// 1 for null, otherwise non-zero when closed.
int32_t close_serial(serial_handle handle);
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
// Finds the SAT's port; name is a FIND_NAME_SIZE buffer. FIND_SAT_FOUND or
// FIND_NO_SAT.
int32_t find_serial(char *name);

// The calling process's identifier, as the log shows it.
int32_t process_id();

}  // namespace ziduve
