// The device emulator's request path, through its public interface: an
// Emulator on a fresh pseudo-terminal, started from a state file that the
// input may give, takes the request bytes of the input on its line; its
// frame reassembly, request parsing, answers (sale documents inflated and
// checked as XML, cancellations, logs) and state file are all reached.
//
// Input: one byte of options (bit 0: a state file follows as a 16-bit
// length and its text; bit 1: the device starts activated, from a state
// made once per run: an RSA key pair costs more than many inputs), then
// chunks
//   op  length16  bytes...
// op % 6 picks what is written on the line:
//   0  a request frame around the bytes
//   1  the same with its checksum off by one (dropped, counted)
//   2  a request "NNNNNN|<command bytes[0] picks>|" + the rest of the bytes
//   3  a sale: "NNNNNN|EnviarDadosVenda|code|" + length + zlib of the bytes
//   4  a cancellation of the device's last sale with the bytes as document
//   5  line noise: the bytes with every 0x01 (a frame's first byte) cleared
// op & 8 writes a chunk in two pieces, cut where its first byte says. Chunks
// beyond the 32nd are left out.
//
// Checks: every frame is taken (as a request or a bad frame, none lost or
// merged), the replies on the line are exactly the frames of the answers
// recorded, in order, a request without a session number gets none, and
// the device's state survives its state file.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulator.h"
#include "fuzz_bytes.h"
#include "fuzz_check.h"
#include "library.h"
#include "wire.h"

namespace emu = ziduve::emu;
using ziduve::test::reply_frame;
using ziduve::test::request_frame;
using namespace std::chrono_literals;

namespace {

constexpr const char *CODE = "fuzz-code-1";
constexpr auto SETTLE_LIMIT = 5s;  // far beyond any answer: reaching it is a lost frame
// The device saves its state after every request: more chunks would only
// make an input slower, not reach more.
constexpr std::size_t MAX_CHUNKS = 32;

// A command's name as its request carries it: the exported name, but for
// the code change, whose request says TrocarCodigoDeAtivacaoSAT.
std::string wire_name(std::size_t index) {
    std::string name = ziduve::test::SAT_COMMAND_NAMES[index % ziduve::test::SAT_COMMAND_COUNT];
    if (name == "TrocarCodigoDeAtivacao") name += "SAT";
    return name;
}

const std::filesystem::path &scratch() { return fuzz::scratch_folder(); }

// The host's end of the line.
class Host {
public:
    explicit Host(const std::string &path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        FUZZ_CHECK(fd_ >= 0);
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd_, TCSANOW, &t);
    }
    ~Host() { ::close(fd_); }
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // Writes all of bytes, taking in the device's output meanwhile.
    void write(std::string_view bytes) {
        const auto deadline = std::chrono::steady_clock::now() + SETTLE_LIMIT;
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
            wait(1, true);
        }
    }

    // Reads what the device has sent, waiting up to ms for it (or for room
    // to write, when writing).
    void wait(int ms, bool writing = false) {
        pollfd p{fd_, static_cast<short>(writing ? POLLIN | POLLOUT : POLLIN), 0};
        ::poll(&p, 1, ms);
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) break;
            received_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    const std::string &received() const { return received_; }

private:
    int fd_ = -1;
    std::string received_;
};

// The state file of an activated device that has its key pair: made once,
// by a device started activated that issues one sale.
const std::string &activated_state() {
    static const std::string text = [] {
        const std::string file = (scratch() / "ativado").string();
        emu::Emulator sat(emu::Options{.device = {.state_file = file, .activation_code = CODE}});
        Host host(sat.port_path());
        std::ifstream in(ZIDUVE_EXAMPLES_DIR "/cfe-venda.xml", std::ios::binary);
        host.write(request_frame(0, fuzz::with_packed(fuzz::numbered(1, std::string("EnviarDadosVenda|") + CODE + "|"),
                                                      std::string((std::istreambuf_iterator<char>(in)), {}))));
        const std::optional<emu::Request> sale = sat.wait_for_request(1, 60s);
        FUZZ_CHECK(sale && sale->reply && sale->reply->find("|06000|") != std::string::npos);
        return emu::serialize_state(sat.device_state());
    }();
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    const uint8_t options = in.byte();
    const std::string state_file = (scratch() / "estado").string();
    std::filesystem::remove(state_file);
    emu::DeviceOptions device{.state_file = state_file};
    if (options & 1) {
        std::ofstream(state_file, std::ios::binary) << in.bytes(in.length16());
        if (options & 2) device.activation_code = CODE;
    } else if (options & 2) {
        std::ofstream(state_file, std::ios::binary) << activated_state();
    }
    std::optional<emu::Emulator> sat;
    try {
        sat.emplace(emu::Options{.device = device});
    } catch (const std::runtime_error &) {
        return 0;  // a state file that the device refuses
    }
    Host host(sat->port_path());

    std::size_t good = 0, bad = 0;
    int session = 0;
    uint8_t seq = 0;
    for (std::size_t chunk = 0; chunk < MAX_CHUNKS && !in.empty(); ++chunk) {
        const uint8_t op = in.byte();
        std::string bytes = in.bytes(in.length16());
        std::string text;
        switch (op % 6) {
        case 0: text = bytes; break;
        case 1: break;
        case 2: {
            const std::string command = wire_name(bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]));
            text = fuzz::numbered(++session, command + "|" + (bytes.empty() ? "" : bytes.substr(1)));
            break;
        }
        case 3:
            text = fuzz::with_packed(fuzz::numbered(++session, std::string("EnviarDadosVenda|") + CODE + "|"), bytes);
            break;
        case 4:
            text = fuzz::numbered(++session, std::string("CancelarUltimaVenda|") + CODE + "|CFe" +
                                                 sat->device_state().last_key + "|" + bytes);
            break;
        default:
            for (char &c : bytes)
                if (c == '\x01') c = '\0';
            break;
        }
        std::string piece;
        if (op % 6 == 5) {
            piece = bytes;
        } else if (op % 6 == 1) {
            piece = request_frame(seq++, bytes);
            piece.back() = static_cast<char>(piece.back() + 1);
            ++bad;
        } else {
            piece = request_frame(seq++, text);
            ++good;
        }
        if ((op & 8) && !piece.empty()) {
            const std::size_t cut = static_cast<uint8_t>(piece[0]) % piece.size();
            host.write(std::string_view(piece).substr(0, cut));
            host.wait(0);
            host.write(std::string_view(piece).substr(cut));
        } else {
            host.write(piece);
        }
    }

    // Every frame is taken, as a request or as a bad frame.
    const auto deadline = std::chrono::steady_clock::now() + SETTLE_LIMIT;
    while (sat->request_count() < good || sat->bad_frames() < bad) {
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
        host.wait(1);
    }
    FUZZ_CHECK(sat->request_count() == good);
    FUZZ_CHECK(sat->bad_frames() == bad);

    // The replies on the line are the recorded answers, framed, in order.
    std::string expected;
    for (const emu::Request &r : sat->requests()) {
        if (!r.session) FUZZ_CHECK(!r.reply);
        if (r.reply) expected += reply_frame(*r.reply, {.seq = r.seq});
    }
    while (host.received().size() < expected.size()) {
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
        host.wait(1);
    }
    host.wait(0);
    if (host.received() != expected) {
        const std::string &got = host.received();
        std::size_t at = 0;
        while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
        std::fprintf(stderr, "line: %zu bytes, answers framed: %zu bytes, first difference at %zu; requests:\n",
                     got.size(), expected.size(), at);
        for (const emu::Request &r : sat->requests())
            std::fprintf(stderr, "  seq %u session %d command %s reply %zu bytes\n", r.seq, r.session.value_or(-1),
                         r.command.c_str(), r.reply ? r.reply->size() : 0);
    }
    FUZZ_CHECK(host.received() == expected);

    // The state reads back from its text; once a request has been answered
    // (the device saves after each), the state file holds it.
    const emu::DeviceState state = sat->device_state();
    const std::string saved = emu::serialize_state(state);
    FUZZ_CHECK(emu::serialize_state(emu::parse_state(saved)) == saved);
    if (good == 0) return 0;
    std::ifstream file(state_file, std::ios::binary);
    const std::string on_disk((std::istreambuf_iterator<char>(file)), {});
    FUZZ_CHECK(emu::serialize_state(emu::parse_state(on_disk)) == saved);
    return 0;
}
