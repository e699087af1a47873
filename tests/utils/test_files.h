// Helpers of the configuration and log tests, which run in a scratch
// directory of their own.
#pragma once

#include <filesystem>
#include <string>

#include "log_entries.h"
#include "scratch_dir.h"

using ziduve::test::read_file;
using ziduve::test::ScratchDir;
using ziduve::test::starts_with_timestamp;
using ziduve::test::write_file;

inline bool file_exists(const std::string &name) { return std::filesystem::exists(name); }
