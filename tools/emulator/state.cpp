// The state file of the device: one "key=value" per line, in UTF-8, values
// escaped as in escape_line (\\, \n, \r, \xHH), lines starting with "#"
// ignored. Keys:
//   format=1                      first line that is not a comment
//   activated=0|1  blocked=0|1
//   code_hash, emergency_hash     salt:sha256(salt+code), hex
//   cnpj, uf                      taxpayer and state code given at activation
//   ac_cnpj, ac_signature         association with the point-of-sale software
//   last_number, last_key, last_emission   the last CF-e issued
//   pending_first                 first CF-e waiting for transmission (to last_key)
//   last_contact                  last contact with the tax authority
//   sale.key, sale.date, sale.time, sale.total, sale.buyer_id, sale.emitter,
//   sale.buyer, sale.canceled                 the last sale, for its cancellation
//   last_fiscal_reply             reply text of the last sale or cancellation
//   net.interface, net.lan, net.ip, net.mask, net.gateway, net.dns1, net.dns2
//   cert_issued, cert_expires, software_version
//   private_key, certificate      the device's key pair and certificate, PEM
//   session=NUMBER REPLY          one line per stored session, oldest first
//   log=LINE                      one line per device log line, oldest first
// Unknown keys are skipped, so that older emulators read newer files.
#include "state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "atomic_file.h"
#include "util.h"

namespace ziduve::emu {

namespace {

constexpr std::string_view STATE_HEADER = "# SAT device emulator state";

// The tables serve both directions: const for writing, mutable for reading.
template <typename State>
auto text_fields(State &s) {
    return std::vector<std::pair<std::string_view, decltype(&s.code_hash)>>{
        {"code_hash", &s.code_hash},
        {"emergency_hash", &s.emergency_hash},
        {"cnpj", &s.cnpj},
        {"ac_cnpj", &s.ac_cnpj},
        {"ac_signature", &s.ac_signature},
        {"last_key", &s.last_key},
        {"last_emission", &s.last_emission},
        {"pending_first", &s.pending_first},
        {"last_contact", &s.last_contact},
        {"sale.key", &s.sale.key},
        {"sale.date", &s.sale.date},
        {"sale.time", &s.sale.time},
        {"sale.total", &s.sale.total},
        {"sale.buyer_id", &s.sale.buyer_id},
        {"sale.emitter", &s.sale.emitter_xml},
        {"sale.buyer", &s.sale.buyer_xml},
        {"last_fiscal_reply", &s.last_fiscal_reply},
        {"net.interface", &s.network.interface_type},
        {"net.lan", &s.network.lan_type},
        {"net.ip", &s.network.ip},
        {"net.mask", &s.network.mask},
        {"net.gateway", &s.network.gateway},
        {"net.dns1", &s.network.dns1},
        {"net.dns2", &s.network.dns2},
        {"cert_issued", &s.cert_issued},
        {"cert_expires", &s.cert_expires},
        {"software_version", &s.software_version},
        {"private_key", &s.private_key},
        {"certificate", &s.certificate},
    };
}

template <typename State>
auto flag_fields(State &s) {
    return std::vector<std::pair<std::string_view, decltype(&s.activated)>>{
        {"activated", &s.activated}, {"blocked", &s.blocked}, {"sale.canceled", &s.sale.canceled}};
}

template <typename State>
auto number_fields(State &s) {
    return std::vector<std::pair<std::string_view, decltype(&s.uf)>>{{"uf", &s.uf}, {"last_number", &s.last_number}};
}

template <typename T>
bool parse_int(std::string_view text, T &out) {
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

std::string serialize_state(const DeviceState &s) {
    std::string out;
    auto put = [&out](std::string_view key, std::string_view value) {
        out.append(key).append("=").append(value).append("\n");
    };
    out.append(STATE_HEADER).append("\n");
    put("format", "1");
    for (const auto &[key, flag] : flag_fields(s)) put(key, *flag ? "1" : "0");
    for (const auto &[key, number] : number_fields(s)) put(key, std::to_string(*number));
    for (const auto &[key, text] : text_fields(s)) put(key, escape_line(*text));
    for (const auto &[session, reply] : s.sessions) put("session", std::to_string(session) + " " + escape_line(reply));
    for (const auto &line : s.log) put("log", escape_line(line));
    return out;
}

DeviceState parse_state(std::string_view text) {
    DeviceState s;
    const auto texts = text_fields(s);
    const auto flags = flag_fields(s);
    const auto numbers = number_fields(s);
    bool format_seen = false;
    std::size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        auto bad = [&](const char *why) {
            return std::runtime_error("arquivo de estado, linha " + std::to_string(line_number) + ": " + why);
        };
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) throw bad("falta o '='");
        const std::string_view key = line.substr(0, eq);
        const std::optional<std::string> value = unescape_line(line.substr(eq + 1));
        if (!value) throw bad("sequência de escape inválida");
        if (!format_seen) {
            if (key != "format" || *value != "1") throw bad("não é um arquivo de estado do formato 1");
            format_seen = true;
            continue;
        }
        bool known = false;
        for (const auto &[k, field] : texts)
            if (k == key) *field = *value, known = true;
        for (const auto &[k, field] : flags)
            if (k == key) {
                if (*value != "0" && *value != "1") throw bad("indicador diferente de 0 e 1");
                *field = *value == "1";
                known = true;
            }
        for (const auto &[k, field] : numbers)
            if (k == key) {
                if (!parse_int(*value, *field)) throw bad("não é um número");
                known = true;
            }
        if (known) continue;
        if (key == "session") {
            const auto space = value->find(' ');
            int32_t number = 0;
            if (space == std::string::npos || !parse_int(std::string_view(*value).substr(0, space), number))
                throw bad("linha de sessão sem número");
            s.sessions.emplace_back(number, value->substr(space + 1));
        } else if (key == "log") {
            s.log.push_back(*value);
        }
    }
    if (!format_seen) throw std::runtime_error("arquivo de estado sem a linha format");
    return s;
}

namespace {

std::string errno_text(const std::string &what, int error = errno) { return what + ": " + std::strerror(error); }

// The whole file; throws with `what` on a read error.
std::string read_all(int fd, const std::string &what) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(errno_text(what));
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

// A lock file beside the state file: the state file itself is replaced on
// every save.
StateFile::StateFile(std::string path)
    : path_(std::move(path)),
      lock_(tools::PidLock::take_or_throw(path_ + ".lock", [this](const tools::PidLockRefusal &refusal) {
          if (refusal.cause == tools::PidLockRefusal::Held)
              return std::runtime_error("o arquivo de estado " + path_ + " está em uso por outro emulador" +
                                        (refusal.holder.empty() ? std::string() : " (pid " + refusal.holder + ")") +
                                        "; encerre-o ou use outro --state");
          const std::string what = refusal.cause == tools::PidLockRefusal::OpenFailed
                                       ? "não foi possível abrir o arquivo de trava " + path_ + ".lock"
                                       : "não foi possível travar " + path_ + ".lock";
          return std::runtime_error(errno_text(what, refusal.error));
      })) {
    ziduve::tools::remove_atomic_leftovers(path_);
}

std::optional<DeviceState> StateFile::load() const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw std::runtime_error(errno_text("não foi possível ler o arquivo de estado " + path_));
    }
    std::string text;
    try {
        text = read_all(fd, "não foi possível ler o arquivo de estado " + path_);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return parse_state(text);
}

bool StateFile::save(const DeviceState &state) const {
    const std::error_code error = ziduve::tools::replace_file_atomically(path_, serialize_state(state), 0600);
    if (!error) return true;
    std::fprintf(stderr, "ziduve-emulator: não foi possível gravar o arquivo de estado %s: %s\n", path_.c_str(),
                 std::strerror(error.value()));
    return false;
}

}  // namespace ziduve::emu
