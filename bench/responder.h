// The device side of the timing benchmarks: a pseudo-terminal whose far end
// answers every request frame at once with one prepared reply frame. It
// does no work of a device (no checks, no inflating, no records), so that
// the same few system calls and the same reply bytes stand behind every arm
// of a comparison.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wire.h"

namespace ziduve::bench {

class Responder {
public:
    Responder();  // aborts the program when no pseudo-terminal can be had
    ~Responder();
    Responder(const Responder &) = delete;
    Responder &operator=(const Responder &) = delete;

    // The port's path, for PORT in vezivevi.ini and for the bench's own end.
    const std::string &port_path() const { return path_; }

    // The frame sent back for every request from now on. Only while no
    // request is under way.
    void answer_with(std::string reply_frame);

private:
    void serve();
    bool read_exact(uint8_t *out, std::size_t n);
    bool write_all(const uint8_t *bytes, std::size_t n);

    int master_ = -1;
    int keep_slave_ = -1;  // keeps the line up while no other end is open
    std::string path_;
    std::mutex reply_lock_;
    std::shared_ptr<const std::string> reply_;
    std::vector<uint8_t> request_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The host's end of the line for the bare and floor arms: the port opened
// raw by the benchmark itself. Every wait is bounded; a stuck line aborts
// the program rather than hanging it.
class HostPort {
public:
    explicit HostPort(const std::string &path);
    ~HostPort();
    HostPort(const HostPort &) = delete;
    HostPort &operator=(const HostPort &) = delete;

    // One write call per chunk of at most `chunk` bytes, as the library's
    // serial layer writes.
    void write_all(const uint8_t *bytes, std::size_t n, std::size_t chunk);
    void read_exact(uint8_t *out, std::size_t n);
    // What the library must do before each request: count what is left in
    // the input queue (and flush it, which here it never holds).
    void discard_stale_input();
    // One data frame into area (13-byte header, body, checksum), which must
    // have room for it; returns the body length.
    std::size_t read_reply(uint8_t *area, std::size_t room);

private:
    int fd_ = -1;
};

// Frames as they travel, written down by the tests' own builders (wire.h):
// the replies here carry sequence number 0 and zero status bytes.
using test::reply_frame;
using test::request_frame;

}  // namespace ziduve::bench
