// The exchange engine over a real pseudo-terminal: sendto_serial and the
// exported commands, several calls per input, each answered by frames that
// the input describes. The target plays the device at the pty's master side.
//
// The serial layer waits on poll and clock_nanosleep and measures time with
// clock_gettime, the log reads the calendar time with time; the link routes
// these four through this file (--wrap), so
// that a wait with nothing more to come skips ahead on a virtual monotonic
// clock instead of sleeping: a command whose budget runs out takes
// microseconds, whatever its timeout, and the engine sees its budgets run
// out exactly as it would in real time.
//
// What an input does must not depend on the machine's speed (the test
// command's short run would find a fault on one machine and not on
// another): the virtual clock moves only by the waits it skips, never with
// real time, and each piece the device writes, like each request the
// library writes, is waited for until it has arrived whole at the other
// side, so the library's reads see the same bytes on any machine.
//
// Input: one byte of settings (bit 0 KEEP_OPEN, bit 1 log level 2, bit 2
// logging off), then calls, each
//   op  session  count  and count frames  kind  length  bytes...
// op picks the call: sendto_serial under one of six command names, or one of
// the exported commands; with bit 7 set, what the call did not take is left
// in the port for the next. The device sends the frames one by one, each
// when the library has read all before it and waits, or, with bit 3 of its
// kind byte set, in the same write as the frame before. A frame's kind:
//   0  data frame "NNNNNN|" + bytes, with the call's session
//   1  data frame, bytes as they are
//   2  data frame with the session before the call's (a late reply)
//   3  like 0, with its checksum off by one
//   4  13-byte frame of type bytes[0] (ACK, DC1, NAK, SYN or any)
//   5  raw bytes
//   6  a data frame header declaring (bytes[0] | bytes[1] << 8) << bytes[2]
//      body bytes, and no body
//   7  sale reply: "NNNNNN|06000|0000|...|" + length + zlib of bytes
// A call succeeds only with a reply that the device sent for it: what an
// earlier call left in the port is discarded before each request.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commusb/commusb.h"
#include "fuzz_bytes.h"
#include "fuzz_check.h"
#include "libsat/catalogue.h"
#include "libsat/libsat.h"
#include "settings_table.h"
#include "utils/utils.h"
#include "wire.h"
#include "ziduve.h"

using namespace ziduve;

extern "C" {
int __real_poll(pollfd *fds, nfds_t count, int timeout_ms);
int __real_clock_gettime(clockid_t clock, timespec *out);
int __real_clock_nanosleep(clockid_t clock, int flags, const timespec *request, timespec *remain);
int __wrap_poll(pollfd *fds, nfds_t count, int timeout_ms);
int __wrap_clock_gettime(clockid_t clock, timespec *out);
int __wrap_clock_nanosleep(clockid_t clock, int flags, const timespec *request, timespec *remain);
time_t __real_time(time_t *out);
time_t __wrap_time(time_t *out);
}

namespace {

constexpr const char *CODE = "fuzz-code";
constexpr std::size_t MAX_CALLS = 8;

// ---- The device side ------------------------------------------------------

// How long the target waits for bytes on their way through the pty (a
// bound for a machine under load, never reached otherwise), and how many
// bytes the slave side's line discipline holds unread.
constexpr int DELIVERY_LIMIT_MS = 5000;
constexpr int PTY_BUFFER_HOLDS = 4095;

struct Device {
    int master = -1;
    int slave = -1;  // kept open, so that the master never sees a hang-up
    std::string slave_path;
    std::string from_host;            // request bytes of the current call read so far
    std::deque<std::string> to_host;  // what the device sends for the current call, piece by piece
    bool request_complete = false;
    uint8_t seq = 0;

    void start_call(std::deque<std::string> pieces) {
        from_host.clear();
        to_host = std::move(pieces);
        request_complete = false;
    }

    void read_requests() {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(master, chunk, sizeof chunk);
            if (n <= 0) break;
            from_host.append(chunk, static_cast<std::size_t>(n));
        }
        // 01 seq 00 00 length32 data checksum
        if (!request_complete && from_host.size() >= 8) {
            uint32_t length = 0;
            for (int i = 0; i < 4; ++i)
                length |= static_cast<uint32_t>(static_cast<uint8_t>(from_host[4 + i])) << (8 * i);
            if (from_host.size() >= 8 + static_cast<std::size_t>(length) + 1) {
                request_complete = true;
                seq = static_cast<uint8_t>(from_host[1]);
            }
        }
    }

    // Bytes that the slave side holds for the library to read.
    int readable() const {
        int n = 0;
        ::ioctl(slave, FIONREAD, &n);
        return n;
    }

    // The request whole from the master side, waited for: the library has
    // written it before it waits for a reply.
    void await_request() {
        for (int ms = 0; !request_complete && ms < DELIVERY_LIMIT_MS; ++ms) {
            pollfd p{master, POLLIN, 0};
            __real_poll(&p, 1, 1);
            read_requests();
        }
    }

    // Writes the next piece whole and waits until the slave side holds it
    // (as far as its buffer takes); false when there is none to write.
    bool write_piece() {
        while (!to_host.empty() && to_host.front().empty()) to_host.pop_front();
        if (!request_complete || to_host.empty()) return false;
        const int before = readable();
        const int wanted = std::min<int>(before + static_cast<int>(to_host.front().size()), PTY_BUFFER_HOLDS);
        std::string_view piece = to_host.front();
        while (!piece.empty()) {
            const ssize_t n = ::write(master, piece.data(), piece.size());
            if (n > 0) {
                piece.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
            pollfd p{master, POLLOUT, 0};
            __real_poll(&p, 1, 10);
        }
        to_host.pop_front();
        for (int ms = 0; readable() < wanted && ms < DELIVERY_LIMIT_MS; ++ms) __real_poll(nullptr, 0, 1);
        return true;
    }

    // What the current call left unsent goes out at once, and has reached
    // the slave side when this returns (a byte still on its way after the
    // next request had gone out would be a late reply for real).
    void write_rest() {
        request_complete = true;
        while (write_piece()) {}
    }
};

Device device;

// ---- Virtual time ---------------------------------------------------------

thread_local bool in_call = false;  // only the library's calls see virtual time
// The virtual monotonic clock: it starts at one hour and moves only by the
// waits that it skips.
int64_t virtual_ns = 3600LL * 1000000000;

int64_t to_ns(const timespec &t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

int64_t virtual_now_ns() { return virtual_ns; }

}  // namespace

extern "C" int __wrap_clock_gettime(clockid_t clock, timespec *out) {
    if (!in_call || clock != CLOCK_MONOTONIC) return __real_clock_gettime(clock, out);
    const int64_t now = virtual_now_ns();
    out->tv_sec = static_cast<time_t>(now / 1000000000);
    out->tv_nsec = static_cast<long>(now % 1000000000);
    return 0;
}

// The calendar time of the log's timestamps: a fixed day, moving with the
// virtual clock (the timestamp's minute and second cache follows it).
extern "C" time_t __wrap_time(time_t *out) {
    if (!in_call) return __real_time(out);
    const auto now = static_cast<time_t>(1704450000 + virtual_now_ns() / 1000000000);
    if (out != nullptr) *out = now;
    return now;
}

extern "C" int __wrap_clock_nanosleep(clockid_t clock, int flags, const timespec *request, timespec *remain) {
    if (!in_call || clock != CLOCK_MONOTONIC) return __real_clock_nanosleep(clock, flags, request, remain);
    device.read_requests();
    const int64_t wait = (flags & TIMER_ABSTIME) ? to_ns(*request) - virtual_now_ns() : to_ns(*request);
    if (wait > 0) virtual_ns += wait;
    return 0;
}

// A wait of the library, which has read all that had reached it: the device
// takes in the request and sends its next piece, or, with nothing more to
// send, the wait is skipped.
extern "C" int __wrap_poll(pollfd *fds, nfds_t count, int timeout_ms) {
    if (!in_call) return __real_poll(fds, count, timeout_ms);
    device.read_requests();
    const int ready = __real_poll(fds, count, 0);
    if (ready != 0 || timeout_ms == 0) return ready;
    if (count > 0 && (fds[0].events & POLLIN) != 0) device.await_request();
    if (device.write_piece()) {
        const int arrived = __real_poll(fds, count, 0);
        if (arrived != 0) return arrived;
    }
    if (timeout_ms > 0) virtual_ns += static_cast<int64_t>(timeout_ms) * 1000000;
    return 0;
}

namespace {

// ---- Frames -----------------------------------------------------------------

using fuzz::Input;
using fuzz::numbered;
using ziduve::test::reply_frame;

std::string sale_reply(int32_t session, const std::string &plain) {
    return fuzz::with_packed(numbered(session, "06000|0000|Emitido com sucesso|0000|fuzz|"), plain);
}

struct Call {
    uint8_t op = 0;
    int32_t session = 0;
    std::deque<std::string> replies;  // what the device sends, piece by piece
    std::vector<std::string> good;    // bodies of its good data frames
};

Call read_call(Input &in) {
    Call call;
    call.op = in.byte();
    call.session = 1 + in.byte();
    const unsigned frames = in.byte() % 5;
    for (unsigned f = 0; f < frames && !in.empty(); ++f) {
        const uint8_t kind_byte = in.byte();
        const uint8_t kind = kind_byte % 8;
        const std::size_t length = in.byte();
        const std::string bytes = in.bytes(length);
        // Bit 3 of the kind: in the same write as the piece before.
        const auto send = [&](std::string piece) {
            if ((kind_byte & 8) != 0 && !call.replies.empty()) call.replies.back() += piece;
            else call.replies.push_back(std::move(piece));
        };
        std::string body;
        switch (kind) {
        case 0: body = numbered(call.session, bytes); break;
        case 1: body = bytes; break;
        case 2: body = numbered(call.session - 1, bytes); break;
        case 3: send(reply_frame(numbered(call.session, bytes), {.seq = device.seq, .checksum_delta = 1})); continue;
        case 4: {
            std::string frame(13, '\0');
            frame[0] = bytes.empty() ? '\x06' : bytes[0];
            frame[1] = static_cast<char>(device.seq);
            send(frame);
            continue;
        }
        case 5: send(bytes); continue;
        case 6: {
            const uint32_t low = bytes.size() > 0 ? static_cast<uint8_t>(bytes[0]) : 0;
            const uint32_t high = bytes.size() > 1 ? static_cast<uint8_t>(bytes[1]) : 0;
            const unsigned shift = bytes.size() > 2 ? static_cast<uint8_t>(bytes[2]) % 16 : 0;
            const uint32_t declared = (low | high << 8) << shift;
            std::string header = reply_frame("", {.seq = device.seq, .declared = declared});
            header.pop_back();
            send(header);
            continue;
        }
        default: body = sale_reply(call.session, bytes); break;
        }
        send(reply_frame(body, {.seq = device.seq}));
        call.good.push_back(body);
    }
    return call;
}

// ---- The host side ----------------------------------------------------------

const char *const DIRECT_NAMES[] = {"ConsultarSAT",     "ConsultarNumeroSessao", "ConsultarUltimaSessaoFiscal",
                                    "EnviarDadosVenda", "CancelarUltimaVenda",   "ExtrairLogs"};
const CommandInfo *const DIRECT_COMMANDS[] = {
    &commands::ConsultarSAT,     &commands::ConsultarNumeroSessao, &commands::ConsultarUltimaSessaoFiscal,
    &commands::EnviarDadosVenda, &commands::CancelarUltimaVenda,   &commands::ExtrairLogs};
const char SALE_DOCUMENT[] = "<CFe><infCFe><entrega><xLgr>Rua</xLgr><nro>1</nro></entrega></infCFe></CFe>";

std::string log_path;
std::size_t log_seen = 0;

std::string new_log_text() {
    std::ifstream in(log_path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::string fresh = text.size() > log_seen ? text.substr(log_seen) : std::string();
    log_seen = text.size();
    return fresh;
}

// The received-message line of a level-1 log for an accepted reply.
std::string expected_received_line(const char *command, const char *reply) {
    const bool with_cccc = std::strcmp(command, "EnviarDadosVenda") == 0 ||
                           std::strcmp(command, "CancelarUltimaVenda") == 0;
    std::string texts[3];
    const std::size_t sizes[3] = {5, with_cccc ? 4u : 255u, 255};
    char *end = nullptr;
    std::strtol(reply, &end, 10);
    if (end != reply && *end == '|') {
        const char *cursor = end + 1;
        for (int i = 0; i < (with_cccc ? 3 : 2); ++i) {
            const char *bar = std::strchr(cursor, '|');
            const std::size_t n = bar ? static_cast<std::size_t>(bar - cursor) : std::strlen(cursor);
            if (n == 0) break;
            texts[i].assign(cursor, n < sizes[i] ? n : sizes[i]);
            cursor = bar ? bar + 1 : cursor + n;
        }
    }
    if (with_cccc)
        return "mensagem recebida (EEEEE=" + texts[0] + "; CCCC=" + texts[1] + "; mensagem=" + texts[2] + ")";
    return "mensagem recebida (EEEEE=" + texts[0] + "; mensagem=" + texts[1] + ")";
}

bool leading_session(const char *text, int32_t *session) {
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text) return false;
    *session = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
    return true;
}

const unsigned char *zeros() {
    static const auto *block = static_cast<unsigned char *>(std::calloc(REPLY_TEXT_SIZE, 1));
    return block;
}

void direct_call(const Call &call, bool level_one) {
    const char *command = DIRECT_NAMES[(call.op / 16) % 6];
    clear_record(&buffer);
    std::strcpy(buffer.command_name, command);
    buffer.session_number = call.session;
    buffer.timeout_seconds = 1 + (call.op & 1);
    int length = 0;
    buffer.request_written.write(buffer.request_text, 0, [&](char *at) {
        length = std::snprintf(at, 64, "%06d|%s|", call.session, command);
        return static_cast<std::size_t>(length) + 1;
    });

    // The flags of the command's catalogue record; a session-number query
    // asks about the session before the call's, whose late replies kind 2
    // frames are.
    const CommandInfo &info = *DIRECT_COMMANDS[(call.op / 16) % 6];
    const ExchangeCall flags{info.match, call.session - 1, info.logs_own_reply, ReplyTail::cleared};
    in_call = true;
    const ExchangeResult result = sendto_serial(&buffer, length, flags);
    in_call = false;

    const std::string fresh = new_log_text();
    FUZZ_CHECK(extents_hold(&buffer));
    switch (result) {
    case ExchangeResult::ok: break;
    case ExchangeResult::open_failed: FUZZ_CHECK(std::strcmp(buffer.error_text, TEXT_OPEN_FAILED) == 0); return;
    case ExchangeResult::write_failed:
    case ExchangeResult::short_read:
    case ExchangeResult::short_write:
    case ExchangeResult::timeout:
        FUZZ_CHECK(std::strcmp(buffer.error_text, TEXT_TIMEOUT) == 0);
        FUZZ_CHECK(buffer.error_code == code_of(result));
        return;
    case ExchangeResult::request_too_long: FUZZ_CHECK(false && "a short request refused as too long"); return;
    default: FUZZ_CHECK(false && "unknown result of sendto_serial");
    }

    // The reply is one that the device sent for this call, for its session
    // unless the command takes any, alone in the receive area.
    const uint32_t received = reply_length();
    const std::string reply(buffer.reply_text, received);
    const std::set<std::string> sent(call.good.begin(), call.good.end());
    FUZZ_CHECK(sent.count(reply) == 1);
    // It answers the call, as the host reads it (its text up to the first
    // NUL): its own session, the session asked about, or a fiscal session's
    // result code; a recovery query's reply is text throughout.
    if (info.match != ReplyMatch::own_session) FUZZ_CHECK(std::strlen(buffer.reply_text) == received);
    int32_t session = 0;
    FUZZ_CHECK(leading_session(buffer.reply_text, &session));
    switch (info.match) {
    case ReplyMatch::own_session: FUZZ_CHECK(session == call.session); break;
    case ReplyMatch::own_or_asked_session: FUZZ_CHECK(session == call.session || session == call.session - 1); break;
    case ReplyMatch::fiscal_session: {
        const char *bar = std::strchr(buffer.reply_text, '|');
        FUZZ_CHECK(bar != nullptr);
        const long family = std::strtol(bar + 1, nullptr, 10) / 1000;
        FUZZ_CHECK(family == 6 || family == 7 || family == 19);
        break;
    }
    }
    FUZZ_CHECK(std::memcmp(buffer.reply_text + received, zeros(), REPLY_TEXT_SIZE - received) == 0);
    if (level_one && logging_on())
        FUZZ_CHECK(fresh.find(expected_received_line(command, buffer.reply_text)) != std::string::npos);
}

void exported_call(const Call &call) {
    const char *result = nullptr;
    in_call = true;
    switch (call.op % 7) {
    case 1: result = ConsultarSAT(call.session); break;
    case 2: result = ConsultarUltimaSessaoFiscal(call.session, CODE); break;
    case 3: result = ConsultarNumeroSessao(call.session, CODE, call.session - 1); break;
    case 4: result = EnviarDadosVenda(call.session, CODE, SALE_DOCUMENT); break;
    case 5: result = CancelarUltimaVenda(call.session, CODE, "CFe1234", "<CFeCanc/>"); break;
    default: result = ExtrairLogs(call.session, CODE); break;
    }
    in_call = false;
    new_log_text();
    FUZZ_CHECK(extents_hold(&buffer));
    FUZZ_CHECK(result != nullptr);
    FUZZ_CHECK(fuzz::terminated_within(result, REPLY_TEXT_SIZE));
    FUZZ_CHECK(fuzz::terminated_within(Base64ToAscii(), DECODED_PAYLOAD_SIZE));
    int32_t session = 0;
    if (call.op % 7 == 1 && result == buffer.reply_text)
        FUZZ_CHECK(leading_session(result, &session) && session == call.session);
}

// The log's settings and the port, named from the library's table; the
// rest at the reader's defaults (KEEP_OPEN is set on the record directly).
void write_ini(bool log_on, int level) {
    using settings::Field;
    std::ofstream(INI_FILE_NAME) << settings::ini_text([&](const settings::Row &row) -> std::optional<std::string> {
        if (row.field == Field::LogEnable) return log_on ? "1" : "0";
        if (row.field == Field::LogLevel) return std::to_string(level);
        if (row.field == Field::LogFile) return log_path;
        if (row.field == Field::Port) return device.slave_path;
        return std::nullopt;
    });
}

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    char name[64];
    if (::openpty(&device.master, &device.slave, name, nullptr, nullptr) != 0) std::abort();
    termios raw{};
    ::tcgetattr(device.slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(device.slave, TCSANOW, &raw);
    ::fcntl(device.master, F_SETFL, ::fcntl(device.master, F_GETFL) | O_NONBLOCK);
    device.slave_path = name;
    if (device.slave_path.size() > 19) std::abort();

    const std::string dir = fuzz::scratch_folder().string();
    if (::chdir(dir.c_str()) != 0) std::abort();
    log_path = dir + "/sat.log";
    write_ini(true, 1);
    in_call = true;
    DLLloadConfig();
    in_call = false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    set_up_once();
    Input in(data, size);
    const uint8_t settings = in.byte();
    const bool log_on = (settings & 4) == 0;
    const int level = (settings & 2) ? 2 : 1;
    write_ini(log_on, level);
    ::unlink(log_path.c_str());
    log_seen = 0;
    parse_ini_file(INI_FILE_NAME, 1);
    config.keep_open = settings & 1;

    for (std::size_t n = 0; n < MAX_CALLS && !in.empty(); ++n) {
        Call call = read_call(in);
        device.start_call(call.replies);
        if (call.op % 7 == 0) direct_call(call, level == 1);
        else exported_call(call);
        // What the device sends beyond the reply that the call took stays
        // in the port when the op asks for it (stray bytes, late replies).
        if (call.op & 0x80) device.write_rest();
        ++device.seq;
    }
    // Nothing of this input reaches the next one.
    in_call = true;
    close_comm();
    in_call = false;
    // Bytes still on their way to the slave side land within a moment.
    for (;;) {
        ::tcflush(device.slave, TCIFLUSH);
        pollfd p{device.slave, POLLIN, 0};
        if (__real_poll(&p, 1, 1) == 0) break;
    }
    char chunk[4096];
    while (::read(device.master, chunk, sizeof chunk) > 0) {}
    return 0;
}
