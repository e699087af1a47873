// Shared pieces of the benchmark programs: the library loaded as a host
// loads it, the documents that travel, and a few measurements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "library.h"
#include "probes.h"
#include "requests.h"
#include "scratch_dir.h"
#include "ziduve.h"

namespace ziduve::bench {

using test::ScratchDir;

// The built shared library, loaded at run time so that its load routine
// reads the vezivevi.ini that the program has just written; a library that
// does not load stops the program.
using test::Library;

// A sale document in the layout of a CF-e sale, with items added and its
// complement text padded until it is exactly `size` bytes long.
std::string sale_document(std::size_t size);
// The device's 06000 answer to that sale: six fields, the length, and the
// compressed Base64 of the issued document with the further fields.
std::string sale_reply(int32_t session, const std::string &document);
// The compressed part of such a reply (what the host unpacks).
std::string_view compressed_part(const std::string &reply);
// The request data of EnviarDadosVenda as the library sends it (requests.h).
using test::sale_request;

// A 15000 answer of ExtrairLogs whose Base64 log is as long as still fits
// a reply body of `body_size` bytes.
std::string log_reply(int32_t session, std::size_t body_size);

// VmRSS of this process in KiB (probes.h).
using test::resident_kib;

}  // namespace ziduve::bench
