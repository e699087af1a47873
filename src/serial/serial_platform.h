// What each operating system gives the serial layer: single platform calls
// on a port, a clock, and a walk over the ports of attached SAT devices.
// serial.cpp builds the whole serial policy (block reads and their budgets,
// chunked writes, purging, the port list, the device search) on these;
// serial_posix.cpp and serial_win32.cpp each supply all of them.
#pragma once

#include <cstdint>

#include "serial/serial.h"

namespace ziduve::platform {

// A port as the operating system knows it (a descriptor, a HANDLE), in an
// integer as wide as a pointer.
using native_port = std::intptr_t;

// Opens the port of that name (at most PORT_NAME_MAX characters of it
// count) and sets it up: 115200 8N1, every byte passed unchanged, the
// timing of read_call and write_call. in_use when another opener holds it
// (OpenResult is the serial layer's, serial.h).
OpenResult open_port(const char *name, native_port *port);
// True when the system closed it.
bool close_port(native_port port);

// What one platform read or write call did. hung_up: the line is gone (the
// device was unplugged or its end closed); nothing more will pass on it.
struct Transfer {
    uint32_t bytes;
    bool hung_up;
};

// Reads up to n bytes: returns as soon as they are there, after 50 ms of
// silence following a byte, or after 100 ms in all. A line that delivers
// nothing before that (a dead one) still takes the 100 ms, so that no
// caller's loop spins.
Transfer read_call(native_port port, uint8_t *out, uint32_t n);
// Writes up to n bytes within 1 ms per byte plus 500 ms. bytes is 0 when
// the call failed or took nothing.
Transfer write_call(native_port port, const uint8_t *data, uint32_t n);

// Discards the input that the port has received and nobody has read;
// *discarded is how many bytes the port reported holding (0 when it cannot
// tell). A port that reports an empty queue is not flushed: this runs
// before every request, and the flush would cost as much as the count.
// False when the platform refused.
bool discard_input(native_port port, uint32_t *discarded);

enum class QueueState { known, not_reported, failed };
// Bytes written that have not left the port yet. not_reported: the driver
// cannot tell (nothing to wait for); failed: the port fails.
QueueState output_queued(native_port port, uint32_t *bytes);

// Milliseconds of a clock that only moves forward, whatever is done to the
// calendar clock.
int64_t monotonic_ms();
void sleep_ms(uint32_t ms);

// ---- Device discovery ----------------------------------------------------

// A SAT (the USB device 0525:A4A7) is attached to the USB bus.
bool sat_on_usb_bus();

enum class WalkPurpose { list, search };
enum class WalkEnd {
    finished,     // every SAT port was visited
    stopped,      // the visitor ended the walk
    refused,      // searching, the platform met a device that ends the search
    unavailable,  // the system's port list could not be had
};
// false from the visitor ends the walk.
using PortVisitor = bool (*)(const char *name, void *context);
// Visits the name of each serial port of an attached SAT, in the
// platform's stable order.
WalkEnd walk_sat_ports(WalkPurpose purpose, PortVisitor visit, void *context);

}  // namespace ziduve::platform

namespace ziduve {

struct SerialPort;

// Supplied by serial.cpp: takes a port that is open already as a serial
// port record (as open_serial does), null when every record is taken.
SerialPort *adopt_native_port(platform::native_port port);

}  // namespace ziduve
