// A fresh temporary directory made the current one for the life of the
// object; the previous directory is restored and the new one removed after.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

class ScratchDir {
public:
    ScratchDir() : previous_(std::filesystem::current_path()) {
        std::mt19937_64 rng(static_cast<unsigned long long>(
            std::chrono::steady_clock::now().time_since_epoch().count()));
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto candidate = std::filesystem::temp_directory_path() /
                                   ("ziduve-utils-" + std::to_string(rng()));
            if (std::filesystem::create_directory(candidate)) {
                path_ = candidate;
                break;
            }
        }
        if (path_.empty()) throw std::runtime_error("no temporary directory");
        std::filesystem::current_path(path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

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

inline bool file_exists(const std::string &name) {
    return std::filesystem::exists(name);
}
