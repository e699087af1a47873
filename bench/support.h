// Shared pieces of the benchmark programs: the library loaded as a host
// loads it, a raw port of our own on the emulator's pseudo-terminal, the
// documents that travel, and a few measurements.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ziduve.h"

namespace ziduve::bench {

using Clock = std::chrono::steady_clock;

// A fresh temporary directory that is the current directory while it lives.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

// The built shared library, loaded at run time so that its load routine
// reads the vezivevi.ini that the program has just written.
class Library {
public:
    Library();  // aborts the program when the library cannot be loaded
    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    decltype(&::ConsultarSAT) ConsultarSAT = nullptr;
    decltype(&::ConsultarStatusOperacional) ConsultarStatusOperacional = nullptr;
    decltype(&::ConsultarNumeroSessao) ConsultarNumeroSessao = nullptr;
    decltype(&::EnviarDadosVenda) EnviarDadosVenda = nullptr;
    decltype(&::CancelarUltimaVenda) CancelarUltimaVenda = nullptr;
    decltype(&::ExtrairLogs) ExtrairLogs = nullptr;
    decltype(&::Base64ToAscii) Base64ToAscii = nullptr;
    decltype(&::GeraNumeroSessao) GeraNumeroSessao = nullptr;

private:
    void *handle_ = nullptr;
};

// The port opened by the benchmark itself, raw, without the library: the
// bare side of a comparison. Every wait is bounded; a stuck device aborts
// the program rather than hanging it.
class RawPort {
public:
    explicit RawPort(const std::string &path);
    ~RawPort();
    RawPort(const RawPort &) = delete;
    RawPort &operator=(const RawPort &) = delete;

    void write_all(std::string_view bytes);
    // Reads exactly n bytes into out.
    void read_exact(uint8_t *out, std::size_t n);
    // One data frame: the 13-byte header, then the body and its checksum.
    // Returns the body length; the frame lands in area.
    std::size_t read_reply(std::vector<uint8_t> &area);

private:
    int fd_ = -1;
};

// A request frame as the library builds it: 01 seq 00 00 len32le data sum.
std::string request_frame(uint8_t seq, std::string_view data);

// A sale document in the layout of a CF-e sale, with items added and its
// complement text padded until it is exactly `size` bytes long.
std::string sale_document(std::size_t size);
// The device's 06000 answer to that sale: six fields, the length, and the
// compressed Base64 of the issued document with the further fields.
std::string sale_reply(int32_t session, const std::string &document);
// The compressed part of such a reply (what the host unpacks).
std::string_view compressed_part(const std::string &reply);
// The request data of EnviarDadosVenda as the library sends it.
std::string sale_request(int32_t session, const std::string &code, const std::string &document);

// A 15000 answer of ExtrairLogs whose Base64 log is as long as still fits
// a reply body of `body_size` bytes.
std::string log_reply(int32_t session, std::size_t body_size);

// VmRSS of this process in KiB.
long resident_kib();

double median(std::vector<double> values);

}  // namespace ziduve::bench
