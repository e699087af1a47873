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

// Run by the module when it is loaded into a process and when it leaves.
void DLLloadConfig();
void DLLFree();

}  // namespace ziduve
