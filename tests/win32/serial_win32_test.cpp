// The Windows serial backend against a real port: runs under wine, where
// COM5 (and two long names) lead to a pseudo-terminal whose far end echoes
// every byte (pty_echo_peer, started by scripts/windows.sh). A port to which
// nothing was written is a silent device.
//
// WriteFile is observed on its way from the backend to kernel32 (the link
// wraps its import): the size of every call is recorded, and a test can make
// single calls fail or take fewer bytes. A pseudo-terminal joins writes, so
// call sizes cannot be seen from its far end.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "serial/serial.h"
#include "serial/serial_platform.h"
#include "utils/utils.h"

namespace ziduve {
// The log writer reads its switches from here; the configuration reader is
// not part of this program.
LibConfig config{};
}  // namespace ziduve

using namespace ziduve;

namespace {

constexpr const char *ECHO_PORT = "COM5";
// Mapped to the same terminal: a name of exactly 27 characters, and one of
// 28 whose first 27 characters name nothing.
constexpr char NAME_OF_27[] = "ZIDUVE_TEST_PORT_NAME_27_CH";
constexpr char NAME_OF_28[] = "ZIDUVE_TEST_PORT_NAME_28_CHR";
static_assert(sizeof NAME_OF_27 - 1 == 27 && sizeof NAME_OF_28 - 1 == 28);

// ---- WriteFile observer -------------------------------------------------

enum class WriteCall { pass, fail, device_removed, take_100, take_none };

struct WriteObserver {
    bool active = false;
    std::vector<DWORD> asked;       // bytes offered by each call
    std::vector<WriteCall> script;  // what call i does; pass beyond the end
};
WriteObserver observer;

// The import's symbol as the linker sees it, which the link wraps: 32-bit
// names carry a leading underscore and the stdcall decoration.
#if defined(_WIN64)
#define WRITEFILE_IMPORT(wrapper) wrapper "__imp_WriteFile"
#else
#define WRITEFILE_IMPORT(wrapper) "_" wrapper "_imp__WriteFile@20"
#endif

extern "C" {
extern decltype(&WriteFile) real_WriteFile __asm__(WRITEFILE_IMPORT("__real_"));

BOOL WINAPI observed_WriteFile(HANDLE file, LPCVOID data, DWORD count, LPDWORD written, LPOVERLAPPED overlapped) {
    if (!observer.active) return real_WriteFile(file, data, count, written, overlapped);
    const std::size_t index = observer.asked.size();
    observer.asked.push_back(count);
    const WriteCall call = index < observer.script.size() ? observer.script[index] : WriteCall::pass;
    switch (call) {
    case WriteCall::fail:
        if (written != nullptr) *written = 0;
        SetLastError(ERROR_WRITE_FAULT);
        return FALSE;
    case WriteCall::device_removed:  // what a USB serial driver reports once its device is gone
        if (written != nullptr) *written = 0;
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    case WriteCall::take_none:
        if (written != nullptr) *written = 0;
        return TRUE;
    case WriteCall::take_100: return real_WriteFile(file, data, count < 100 ? count : 100, written, overlapped);
    case WriteCall::pass: break;
    }
    return real_WriteFile(file, data, count, written, overlapped);
}

decltype(&WriteFile) wrapped_WriteFile __asm__(WRITEFILE_IMPORT("__wrap_")) = observed_WriteFile;
}

struct ObservedWrites {
    explicit ObservedWrites(std::vector<WriteCall> script = {}) {
        observer.asked.clear();
        observer.script = std::move(script);
        observer.active = true;
    }
    ~ObservedWrites() { observer.active = false; }
    const std::vector<DWORD> &asked() const { return observer.asked; }
};

// ---- Helpers -------------------------------------------------------------

class OpenPort {
public:
    explicit OpenPort(const char *name) : handle_(open_serial(name)) {}
    OpenPort(const OpenPort &) = delete;
    OpenPort &operator=(const OpenPort &) = delete;
    ~OpenPort() { close_serial(handle_); }
    serial_handle get() const { return handle_; }

private:
    serial_handle handle_;
};

std::vector<uint8_t> pattern(std::size_t count) {
    std::vector<uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + 3) & 0xFF);
    return bytes;
}

std::string text_of(const std::vector<uint8_t> &bytes, uint32_t count) {
    return std::string(reinterpret_cast<const char *>(bytes.data()), count);
}

// Whole seconds of the monotonic clock, as the read budget counts them:
// starting right after a tick keeps a short read inside one second.
void wait_for_next_second() {
    const ULONGLONG now = GetTickCount64() / 1000;
    while (GetTickCount64() / 1000 == now) Sleep(5);
}

// Writes through the real WriteFile, for data that the test itself sends.
bool send(serial_handle port, const std::vector<uint8_t> &bytes) {
    return write_serial_block(bytes.data(), port, static_cast<uint32_t>(bytes.size())) ==
           static_cast<int32_t>(bytes.size());
}

std::vector<DWORD> sizes(std::initializer_list<DWORD> list) { return list; }

std::string show_sizes(const std::vector<DWORD> &list) {
    std::string out;
    for (DWORD n : list) {
        if (!out.empty()) out += ',';
        out += std::to_string(n);
    }
    return out;
}

// ---- Open and close ------------------------------------------------------

TEST_CASE(open_sets_line_and_timeouts) {
    platform::native_port native{};
    ASSERT_TRUE(platform::open_port(ECHO_PORT, &native) == OpenResult::opened);
    const auto handle = reinterpret_cast<HANDLE>(native);

    DCB line{};
    line.DCBlength = sizeof line;
    ASSERT_TRUE(GetCommState(handle, &line));
    EXPECT_EQ(line.BaudRate, DWORD{115200});
    EXPECT_EQ(line.ByteSize, BYTE{8});
    EXPECT_EQ(line.Parity, BYTE{NOPARITY});
    EXPECT_EQ(line.StopBits, BYTE{ONESTOPBIT});
    // DTR and RTS are left out: a pseudo-terminal has no modem lines, and
    // wine reports both as enabled whatever was set.

    COMMTIMEOUTS timeouts{};
    ASSERT_TRUE(GetCommTimeouts(handle, &timeouts));
    EXPECT_EQ(timeouts.ReadIntervalTimeout, DWORD{50});
    EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, DWORD{0});
    EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, DWORD{100});
    EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, DWORD{1});
    EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, DWORD{500});
    EXPECT_TRUE(platform::close_port(native));
}

TEST_CASE(open_builds_the_device_path_from_27_characters) {
    const std::string longer = std::string(NAME_OF_27) + "_IGNORED";
    struct Row {
        const char *name;
        bool opens;
    } rows[] = {
        {ECHO_PORT, true},   {NAME_OF_27, true}, {longer.c_str(), true},  // cut back to the 27 that exist
        {NAME_OF_28, false},                                              // cut to 27 that name nothing
        {"COM99", false},    {"", false},
    };
    for (const Row &row : rows) {
        OpenPort port(row.name);
        if ((port.get() != nullptr) != row.opens)
            harness::fail(__FILE__, __LINE__,
                          std::string("open of \"") + row.name + "\" " + (row.opens ? "failed" : "succeeded"));
    }

    // The port reached through the cut name is the echoing one.
    OpenPort port(longer.c_str());
    ASSERT_TRUE(port.get() != nullptr);
    const std::vector<uint8_t> sent = pattern(8);
    ASSERT_TRUE(send(port.get(), sent));
    std::vector<uint8_t> back(sent.size());
    int32_t budget = 2;
    EXPECT_EQ(read_serial_block(back.data(), port.get(), 8, &budget), 8u);
    EXPECT_TRUE(back == sent);
}

TEST_CASE(null_handle_is_accepted_everywhere) {
    uint8_t bytes[4] = {1, 2, 3, 4};
    int32_t budget = 3;
    EXPECT_EQ(read_serial_block(bytes, nullptr, 4, &budget), 0u);
    EXPECT_EQ(budget, 3);
    EXPECT_EQ(write_serial_block(bytes, nullptr, 4), 0);
    purge_serial(nullptr);
    EXPECT_TRUE(close_serial(nullptr) == CloseResult::closed);
}

TEST_CASE(close_reports_the_platform_result) {
    serial_handle port = open_serial(ECHO_PORT);
    ASSERT_TRUE(port != nullptr);
    EXPECT_TRUE(close_serial(port) == CloseResult::closed);
    // Closed for good: the port opens again.
    OpenPort again(ECHO_PORT);
    EXPECT_TRUE(again.get() != nullptr);
}

TEST_CASE(open_discards_input_left_in_the_port) {
    {
        OpenPort port(ECHO_PORT);
        ASSERT_TRUE(port.get() != nullptr);
        ASSERT_TRUE(send(port.get(), pattern(20)));
        Sleep(300);  // the echo waits in the port, unread, past the close
    }
    OpenPort port(ECHO_PORT);
    ASSERT_TRUE(port.get() != nullptr);
    uint8_t back[20];
    int32_t budget = 1;
    EXPECT_EQ(read_serial_block(back, port.get(), 20, &budget), 0u);
}

// ---- Reads -----------------------------------------------------------------

TEST_CASE(read_without_count_or_budget_reads_nothing) {
    OpenPort port(ECHO_PORT);
    ASSERT_TRUE(port.get() != nullptr);
    const std::vector<uint8_t> sent = pattern(6);
    ASSERT_TRUE(send(port.get(), sent));
    Sleep(300);  // the echo is waiting in the port

    struct Row {
        uint32_t count;
        int32_t budget;
    } rows[] = {{0, 5}, {6, 0}, {6, -3}};
    std::vector<uint8_t> back(sent.size());
    for (const Row &row : rows) {
        int32_t budget = row.budget;
        const DWORD started = GetTickCount();
        EXPECT_EQ(read_serial_block(back.data(), port.get(), row.count, &budget), 0u);
        EXPECT_EQ(budget, row.budget);
        EXPECT_TRUE(GetTickCount() - started < 50);
    }
    // Nothing was taken from the port.
    int32_t budget = 2;
    EXPECT_EQ(read_serial_block(back.data(), port.get(), 6, &budget), 6u);
    EXPECT_TRUE(back == sent);
}

TEST_CASE(read_that_completes_within_a_second_keeps_the_budget) {
    OpenPort port(ECHO_PORT);
    ASSERT_TRUE(port.get() != nullptr);
    const std::vector<uint8_t> sent = pattern(300);
    wait_for_next_second();
    ASSERT_TRUE(send(port.get(), sent));
    std::vector<uint8_t> back(sent.size());
    int32_t budget = 3;
    EXPECT_EQ(read_serial_block(back.data(), port.get(), 300, &budget), 300u);
    EXPECT_EQ(budget, 3);
    EXPECT_TRUE(back == sent);
}

TEST_CASE(read_of_a_partial_block_returns_the_part_when_the_budget_ends) {
    OpenPort port(ECHO_PORT);
    ASSERT_TRUE(port.get() != nullptr);
    const std::vector<uint8_t> sent = pattern(5);
    ASSERT_TRUE(send(port.get(), sent));
    std::vector<uint8_t> back(13, 0xEE);
    int32_t budget = 1;
    const DWORD started = GetTickCount();
    EXPECT_EQ(read_serial_block(back.data(), port.get(), 13, &budget), 5u);
    const DWORD took = GetTickCount() - started;
    EXPECT_TRUE(budget <= 0);
    EXPECT_TRUE(took <= 1600);
    EXPECT_EQ(text_of(back, 5), text_of(sent, 5));
    EXPECT_EQ(back[5], uint8_t{0xEE});  // nothing written past what arrived
}

TEST_CASE(read_from_a_silent_device_spends_the_whole_budget) {
    OpenPort port(ECHO_PORT);
    ASSERT_TRUE(port.get() != nullptr);
    for (int32_t seconds : {1, 2}) {
        uint8_t back[13];
        int32_t budget = seconds;
        const DWORD started = GetTickCount();
        EXPECT_EQ(read_serial_block(back, port.get(), 13, &budget), 0u);
        const DWORD took = GetTickCount() - started;
        EXPECT_EQ(budget, 0);
        // More than N-1 whole seconds, at most N plus one read call (and
        // some slack for a loaded machine).
        if (took <= static_cast<DWORD>(seconds - 1) * 1000 || took > static_cast<DWORD>(seconds) * 1000 + 600)
            harness::fail(__FILE__, __LINE__,
                          "budget " + std::to_string(seconds) + " s took " + std::to_string(took) + " ms");
    }
}

// ---- Writes ----------------------------------------------------------------

TEST_CASE(write_goes_out_in_chunks_of_512) {
    OpenPort port(ECHO_PORT);
    ASSERT_TRUE(port.get() != nullptr);
    const std::vector<uint8_t> sent = pattern(1300);
    {
        ObservedWrites writes;
        EXPECT_EQ(write_serial_block(sent.data(), port.get(), 1300), 1300);
        EXPECT_EQ(show_sizes(writes.asked()), show_sizes(sizes({512, 512, 276})));
    }
    std::vector<uint8_t> back(sent.size());
    int32_t budget = 2;
    EXPECT_EQ(read_serial_block(back.data(), port.get(), 1300, &budget), 1300u);
    EXPECT_TRUE(back == sent);
}

TEST_CASE(write_repeats_short_and_failed_calls) {
    using C = WriteCall;
    struct Row {
        const char *what;
        uint32_t count;
        std::vector<WriteCall> script;
        int32_t result;
        std::vector<DWORD> asked;
        uint32_t arrives;      // bytes that reach the device
        bool hung_up = false;  // the port is taken for a line that hung up
    } rows[] = {
        {"short call, then the rest", 1300, {C::take_100}, 1300, sizes({512, 512, 512, 176}), 1300},
        {"four failures, then success",
         600,
         {C::fail, C::fail, C::fail, C::fail},
         600,
         sizes({512, 512, 512, 512, 512, 88}),
         600},
        {"fifth failure in a block, successes between",
         2600,
         {C::fail, C::pass, C::fail, C::pass, C::fail, C::pass, C::fail, C::pass, C::fail},
         -1,
         sizes({512, 512, 512, 512, 512, 512, 512, 512, 512}),
         2048},
        {"calls that take nothing count as failures",
         600,
         {C::take_none, C::take_none, C::take_none, C::take_none, C::take_none},
         -1,
         sizes({512, 512, 512, 512, 512}),
         0},
        {"a removed device's error counts as a failure and marks the line hung up",
         600,
         {C::device_removed},
         600,
         sizes({512, 512, 88}),
         600,
         true},
    };
    for (const Row &row : rows) {
        OpenPort port(ECHO_PORT);
        ASSERT_TRUE(port.get() != nullptr);
        const std::vector<uint8_t> sent = pattern(row.count);
        int32_t result;
        std::vector<DWORD> asked;
        {
            ObservedWrites writes(row.script);
            result = write_serial_block(sent.data(), port.get(), row.count);
            asked = writes.asked();
        }
        if (result != row.result || asked != row.asked)
            harness::fail(
                __FILE__, __LINE__,
                std::string(row.what) + ": result " + std::to_string(result) + ", calls " + show_sizes(asked));
        if (serial_hung_up(port.get()) != row.hung_up)
            harness::fail(__FILE__, __LINE__, std::string(row.what) + ": hang-up not as expected");

        // What went out arrived whole and in order.
        std::vector<uint8_t> back(row.count, 0);
        int32_t budget = 2;
        const uint32_t got = read_serial_block(back.data(), port.get(), row.arrives, &budget);
        if (got != row.arrives || text_of(back, got) != text_of(sent, got))
            harness::fail(__FILE__, __LINE__, std::string(row.what) + ": " + std::to_string(got) + " bytes came back");
    }
}

// ---- Purge -----------------------------------------------------------------

TEST_CASE(purge_discards_what_was_received) {
    OpenPort port(ECHO_PORT);
    ASSERT_TRUE(port.get() != nullptr);
    ASSERT_TRUE(send(port.get(), pattern(40)));
    Sleep(300);  // the echo is waiting in the port
    purge_serial(port.get());

    uint8_t back[40];
    int32_t budget = 1;
    EXPECT_EQ(read_serial_block(back, port.get(), 40, &budget), 0u);

    // The port still works both ways.
    const std::vector<uint8_t> fresh = {'n', 'e', 'w'};
    ASSERT_TRUE(send(port.get(), fresh));
    budget = 2;
    EXPECT_EQ(read_serial_block(back, port.get(), 3, &budget), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(back), 3), std::string("new"));
}

std::string read_file(const std::string &path) {
    std::string text;
    if (FILE *file = std::fopen(path.c_str(), "rb")) {
        char chunk[512];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
        std::fclose(file);
    }
    return text;
}

TEST_CASE(purge_failure_is_logged) {
    char dir[MAX_PATH];
    ASSERT_TRUE(GetTempPathA(MAX_PATH, dir) != 0);
    const std::string log_path = std::string(dir) + "ziduve_purge_test.log";
    const std::string data_path = std::string(dir) + "ziduve_purge_test.dat";
    DeleteFileA(log_path.c_str());

    config.log_enable = 1;
    config.log_level = 1;
    std::snprintf(config.log_file, sizeof config.log_file, "%s", log_path.c_str());

    // A plain file is no communications device: discarding its input fails,
    // while flushing it works.
    HANDLE file = CreateFileA(data_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY, nullptr);
    ASSERT_TRUE(file != INVALID_HANDLE_VALUE);
    serial_handle port = adopt_native_port(reinterpret_cast<platform::native_port>(file));
    ASSERT_TRUE(port != nullptr);
    purge_serial(port);
    close_serial(port);
    DeleteFileA(data_path.c_str());

    config.log_enable = 0;
    const std::string log = read_file(log_path);
    DeleteFileA(log_path.c_str());

    // One line: 14-digit timestamp, "LIB", "erro", the message (the log
    // file is written in text mode: CR LF).
    const std::string::size_type bar = log.find('|');
    EXPECT_EQ(bar, std::string::size_type{14});
    if (bar == 14) EXPECT_EQ(log.substr(14), std::string("|LIB|erro|PurgeComm error\r\n"));
}

}  // namespace

int main(int argc, char **argv) { return harness::run_all(argc, argv); }
