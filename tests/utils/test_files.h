// Helpers of the configuration and log tests, which run in a scratch
// directory of their own.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "scratch_dir.h"

using ziduve::test::ScratchDir;

inline void write_text_file(const std::string &name, const std::string &content) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string read_text_file(const std::string &name) {
    std::ifstream in(name);  // text mode: a line end reads as "\n" everywhere
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True when text begins with a 14-digit timestamp and a "|".
inline bool starts_with_timestamp(const std::string &text) {
    if (text.size() < 15 || text[14] != '|') return false;
    for (std::size_t i = 0; i < 14; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

inline bool file_exists(const std::string &name) { return std::filesystem::exists(name); }
