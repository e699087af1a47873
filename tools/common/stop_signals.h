// How a long-running tool (the emulator, the hub) waits to be stopped:
// SIGINT and SIGTERM are taken by sigwait, never by a handler, and a peer
// that has gone never ends the process by SIGPIPE.
#pragma once

#include <csignal>

namespace ziduve::tools {

// Blocks SIGINT and SIGTERM in the calling thread and ignores SIGPIPE.
// Call it before any thread starts, so that every thread inherits the mask.
// Returns the blocked set, for wait_for_stop_signal.
sigset_t block_stop_signals();

// Waits until one of `signals` arrives; returns its number.
int wait_for_stop_signal(const sigset_t &signals);

}  // namespace ziduve::tools
