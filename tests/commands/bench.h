// The library on the bench: loaded in this process from a scratch folder
// whose vezivevi.ini points at a device emulator on a pseudo-terminal, with
// its log in a file of the folder. One bench per test: the library's load
// routine runs once per process.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "emulator.h"
#include "ziduve_library.h"

namespace ziduve::test {

inline constexpr const char *CODE = "codigo-123";
inline constexpr const char *MASK = "********";
inline constexpr const char *TEXT_REQUEST_TOO_LONG = "Erro: a requisição excede o tamanho máximo aceito pelo SAT.";
inline constexpr const char *TEXT_COMPRESSION_FAILED = "Erro na compressão dos dados";
inline constexpr const char *TEXT_OPEN_FAILED = "Erro ao tentar abrir a porta";
// Longest request whose frame fits the library's 1 MiB frame area.
inline constexpr std::size_t MAX_REQUEST = 1048576 - 9;
// Longest text argument that a work copy keeps.
inline constexpr std::size_t WORK_COPY_TEXT = 1048575;

struct BenchOptions {
    int log_level = 1;
    bool keep_open = true;
    std::string port{};    // empty: the emulator's pseudo-terminal
    std::string log_file{};  // empty: lib.log in the scratch folder
    std::string activation_code = CODE;
};

class Bench {
public:
    explicit Bench(BenchOptions options = {})
        : options_(std::move(options)), sat_(emulator_options(options_, dir_.file("sat"))) {
        if (options_.log_file.empty()) options_.log_file = dir_.file("lib.log");
        write_ini();
        lib_.emplace();
    }

    Library &lib() { return *lib_; }
    emu::Emulator &sat() { return sat_; }
    const ScratchDir &dir() const { return dir_; }

    // Rewrites vezivevi.ini: the library re-reads it at the start of every
    // command, and the log settings count at once.
    void set_log(int level, std::string file = {}) {
        options_.log_level = level;
        options_.log_file = file.empty() ? dir_.file("lib.log") : std::move(file);
        write_ini();
    }

    std::string log_text() const { return read_file(dir_.file("lib.log")); }

    // The log lines written since the last call, each without its
    // timestamp ("TAG|level|message"). A line that a logged document
    // breaks stays one entry.
    std::vector<std::string> take_log() {
        const std::string text = log_text();
        const std::string fresh = text.size() > log_seen_ ? text.substr(log_seen_) : std::string();
        log_seen_ = text.size();
        return split_log(fresh);
    }

    static std::vector<std::string> split_log(const std::string &text) {
        std::vector<std::string> entries;
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = at;
            // An entry ends at a line end followed by the next timestamp.
            for (;;) {
                end = text.find('\n', end);
                if (end == std::string::npos || end + 1 == text.size() || starts_entry(text, end + 1)) break;
                ++end;
            }
            std::string entry = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            entries.push_back(starts_entry(entry, 0) ? entry.substr(15) : entry);
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return entries;
    }

    // The request that the count-th exchange brought the device (1 is the
    // first); fails the test when it does not come.
    emu::Request request(std::size_t count) const {
        auto r = sat_.wait_for_request(count, std::chrono::milliseconds(3000));
        if (!r) {
            ADD_FAILURE() << "request " << count << " never reached the device";
            return {};
        }
        return *r;
    }
    std::size_t requests() const { return sat_.request_count(); }

private:
    // The library opens the device by a link in the scratch folder: a link
    // that is gone stays gone, where the number of a closed pseudo-terminal
    // may soon name another test's device.
    static emu::Options emulator_options(const BenchOptions &o, std::string link) {
        emu::Options e;
        e.link = std::move(link);
        e.device.activation_code = o.activation_code;
        return e;
    }

    static bool starts_entry(const std::string &text, std::size_t at) {
        if (text.size() < at + 15 || text[at + 14] != '|') return false;
        for (std::size_t i = at; i < at + 14; ++i)
            if (text[i] < '0' || text[i] > '9') return false;
        return true;
    }

    void write_ini() {
        emu::IniSettings s;
        s.port = options_.port;
        s.keep_open = options_.keep_open;
        s.log_enable = true;
        s.log_level = options_.log_level;
        s.log_file = options_.log_file;
        sat_.write_ini(dir_.path(), s);
    }

    ScratchDir dir_;
    BenchOptions options_;
    emu::Emulator sat_;
    std::optional<Library> lib_;
    std::size_t log_seen_ = 0;
};

inline bool contains(const std::vector<std::string> &entries, const std::string &entry) {
    for (const std::string &e : entries)
        if (e == entry) return true;
    return false;
}

// Fails with the entries shown when the log lacks the entry.
#define EXPECT_LOGGED(entries, entry) \
    EXPECT_TRUE(::ziduve::test::contains(entries, entry)) << "missing: " << (entry) << "\nlog:\n" \
                                                          << ::testing::PrintToString(entries)

inline std::string le32(uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
    return out;
}

}  // namespace ziduve::test
