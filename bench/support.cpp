#include "support.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "crypto.h"  // the emulator's Base64 encoder
#include "util.h"    // and its zlib helpers

#ifndef ZIDUVE_LIBRARY_PATH
#error "ZIDUVE_LIBRARY_PATH must name the built shared library"
#endif

namespace ziduve::bench {

namespace {

[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "benchmark: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

// No wait of a benchmark exchange comes near this; reaching it means the
// device stopped answering.
constexpr int IO_LIMIT_MS = 10000;

void wait_for(int fd, short events) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, IO_LIMIT_MS);
        if (r > 0) return;
        if (r == 0) {
            errno = ETIMEDOUT;
            die("raw port");
        }
        if (errno != EINTR) die("poll");
    }
}

void put_le32(std::string &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

uint32_t get_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string session_text(int32_t session) {
    char text[16];
    std::snprintf(text, sizeof text, "%06d", session);
    return text;
}

}  // namespace

// ---- Scratch directory and library --------------------------------------

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ziduve-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
    path_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
}

Library::Library() {
    handle_ = ::dlopen(ZIDUVE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        std::fprintf(stderr, "benchmark: dlopen: %s\n", ::dlerror());
        std::abort();
    }
    const auto resolve = [this](auto &fn, const char *name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle_, name));
        if (fn == nullptr) {
            std::fprintf(stderr, "benchmark: %s is not exported\n", name);
            std::abort();
        }
    };
    resolve(ConsultarSAT, "ConsultarSAT");
    resolve(ConsultarStatusOperacional, "ConsultarStatusOperacional");
    resolve(ConsultarNumeroSessao, "ConsultarNumeroSessao");
    resolve(EnviarDadosVenda, "EnviarDadosVenda");
    resolve(CancelarUltimaVenda, "CancelarUltimaVenda");
    resolve(ExtrairLogs, "ExtrairLogs");
    resolve(Base64ToAscii, "Base64ToAscii");
    resolve(GeraNumeroSessao, "GeraNumeroSessao");
}

Library::~Library() {
    if (handle_ != nullptr) ::dlclose(handle_);
}

// ---- Raw port --------------------------------------------------------------

RawPort::RawPort(const std::string &path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) die(path.c_str());
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) die("tcgetattr");
    ::cfmakeraw(&t);
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) die("tcsetattr");
    ::tcflush(fd_, TCIFLUSH);
}

RawPort::~RawPort() {
    if (fd_ >= 0) ::close(fd_);
}

void RawPort::write_all(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            wait_for(fd_, POLLOUT);
        } else if (!(n < 0 && errno == EINTR)) {
            die("write");
        }
    }
}

void RawPort::read_exact(uint8_t *out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd_, out + got, n - got);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r == 0 || errno == EAGAIN) {
            // A raw tty with neither VMIN nor VTIME reports "nothing yet"
            // as 0 bytes.
            wait_for(fd_, POLLIN);
        } else if (!(r < 0 && errno == EINTR)) {
            die("read");
        }
    }
}

std::size_t RawPort::read_reply(std::vector<uint8_t> &area) {
    constexpr std::size_t header = 13;
    if (area.size() < header) area.resize(header);
    read_exact(area.data(), header);
    const std::size_t body = get_le32(area.data() + 9);
    if (area.size() < header + body + 1) area.resize(header + body + 1);
    read_exact(area.data() + header, body + 1);
    return body;
}

std::string request_frame(uint8_t seq, std::string_view data) {
    std::string frame;
    frame.reserve(data.size() + 9);
    frame += '\x01';
    frame += static_cast<char>(seq);
    frame.append(2, '\0');
    put_le32(frame, static_cast<uint32_t>(data.size()));
    frame.append(data);
    unsigned sum = 0;
    for (std::size_t i = 1; i < frame.size(); ++i) sum += static_cast<uint8_t>(frame[i]);
    frame += static_cast<char>(sum);
    return frame;
}

// ---- Documents -------------------------------------------------------------

namespace {

// Digits drawn from a fixed seed, so that every run sends the same bytes.
std::string digits(std::mt19937 &random, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>('0' + random() % 10);
    return out;
}

std::string cents(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%02llu", static_cast<unsigned long long>(value / 100),
                  static_cast<unsigned long long>(value % 100));
    return text;
}

constexpr const char *PRODUCTS[] = {
    "ARROZ TIPO 1 5KG",      "FEIJAO CARIOCA 1KG",  "ACUCAR REFINADO 1KG", "CAFE TORRADO MOIDO 500G",
    "OLEO DE SOJA 900ML",    "LEITE INTEGRAL 1L",   "MACARRAO ESPAGUETE",  "FARINHA DE TRIGO 1KG",
    "SABAO EM PO 1KG",       "DETERGENTE NEUTRO",   "PAPEL HIGIENICO 12UN", "CREME DENTAL 90G",
    "BISCOITO RECHEADO",     "REFRIGERANTE 2L",     "AGUA MINERAL 500ML",  "MOLHO DE TOMATE 340G",
};
constexpr const char *NCMS[] = {"10063021", "07133399", "17019900", "09012100", "15079011", "04012010",
                                "19021900", "11010010", "34022000", "34022000", "48181000", "33061000",
                                "19053100", "22021000", "22011000", "21032010"};

std::string item(std::mt19937 &random, int number, uint64_t &total) {
    const int which = static_cast<int>(random() % std::size(PRODUCTS));
    const uint64_t unit = 150 + random() % 4850;
    const unsigned quantity = 1 + random() % 6;
    const uint64_t value = unit * quantity;
    total += value;
    std::string x = "<det nItem=\"" + std::to_string(number) + "\"><prod><cProd>" + std::to_string(100000 + which * 37 + number % 5) +
                    "</cProd><cEAN>789" + digits(random, 10) + "</cEAN><xProd>" + PRODUCTS[which] +
                    "</xProd><NCM>" + NCMS[which] + "</NCM><CFOP>5102</CFOP><uCom>UN</uCom><qCom>" +
                    std::to_string(quantity) + ".0000</qCom><vUnCom>" + cents(unit) +
                    "</vUnCom><indRegra>A</indRegra></prod><imposto><vItem12741>" + cents(value * 31 / 100) +
                    "</vItem12741><ICMS><ICMS00><Orig>0</Orig><CST>00</CST><pICMS>18.00</pICMS></ICMS00></ICMS>"
                    "<PIS><PISAliq><CST>01</CST><vBC>" + cents(value) +
                    "</vBC><pPIS>0.0165</pPIS></PISAliq></PIS><COFINS><COFINSAliq><CST>01</CST><vBC>" + cents(value) +
                    "</vBC><pCOFINS>0.0760</pCOFINS></COFINSAliq></COFINS></imposto></det>";
    return x;
}

}  // namespace

std::string sale_document(std::size_t size) {
    std::mt19937 random(20240105);
    const std::string signature = emu::base64_encode(digits(random, 256));
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CFe><infCFe versaoDadosEnt=\"0.07\"><ide>"
                             "<CNPJ>16716114000172</CNPJ><signAC>" + signature +
                             "</signAC><numeroCaixa>001</numeroCaixa></ide><emit><CNPJ>11222333000181</CNPJ>"
                             "<IE>111111111111</IE><IM>123123</IM><cRegTribISSQN>3</cRegTribISSQN>"
                             "<indRatISSQN>N</indRatISSQN></emit><dest><CPF>" + digits(random, 11) +
                             "</CPF><xNome>CONSUMIDOR FINAL</xNome></dest>";
    std::string items;
    uint64_t total = 0;
    const auto tail = [&total](const std::string &complement) {
        return "<total><vCFeLei12741>" + cents(total * 31 / 100) + "</vCFeLei12741></total><pgto><MP><cMP>01</cMP>"
               "<vMP>" + cents(total) + "</vMP></MP></pgto><infAdic><infCpl>" + complement +
               "</infCpl></infAdic></infCFe></CFe>";
    };
    // Items while the document stays below its size; the complement fills the rest.
    for (int number = 1;; ++number) {
        const std::mt19937 before = random;
        const uint64_t total_before = total;
        const std::string next = item(random, number, total);
        if (head.size() + items.size() + next.size() + tail("").size() + 32 > size) {
            random = before;
            total = total_before;
            break;
        }
        items += next;
    }
    const std::size_t used = head.size() + items.size() + tail("").size();
    if (used > size) {
        std::fprintf(stderr, "benchmark: a sale document of %zu bytes cannot be made\n", size);
        std::abort();
    }
    std::string complement;
    static constexpr std::string_view filler = "Obrigado pela preferencia. Volte sempre! ";
    while (complement.size() < size - used) complement += filler;
    complement.resize(size - used);
    std::string document = head + items + tail(complement);
    return document;
}

std::string sale_reply(int32_t session, const std::string &document) {
    std::mt19937 random(7);
    // What the device sends back: the issued document (the sale with the
    // device's signature), its time, key, total, buyer and QR signature.
    const std::string issued = document.substr(0, document.size() - std::strlen("</infCFe></CFe>")) +
                               "</infCFe><Signature><SignatureValue>" +
                               emu::base64_encode(digits(random, 256)) + "</SignatureValue></Signature></CFe>";
    const std::string key = "35240511222333000181590009000040190000011" + digits(random, 3);
    const std::string tail = emu::base64_encode(issued) + "|20240105143000|CFe" + key + "|10.00||" +
                             emu::base64_encode(digits(random, 256));
    const std::string packed = emu::deflate_zlib(tail);
    std::string reply = session_text(session) + "|06000|0000|Emitido com sucesso + conteúdo notas.|||";
    put_le32(reply, static_cast<uint32_t>(packed.size()));
    reply += packed;
    return reply;
}

std::string_view compressed_part(const std::string &reply) {
    std::size_t at = 0;
    for (int i = 0; i < 6; ++i) at = reply.find('|', at) + 1;
    const uint32_t length = get_le32(reinterpret_cast<const uint8_t *>(reply.data() + at));
    return std::string_view(reply).substr(at + 4, length);
}

std::string sale_request(int32_t session, const std::string &code, const std::string &document) {
    std::string request = session_text(session) + "|EnviarDadosVenda|" + code + "|";
    uLongf room = compressBound(document.size());
    std::string packed(room, '\0');
    if (compress2(reinterpret_cast<Bytef *>(packed.data()), &room, reinterpret_cast<const Bytef *>(document.data()),
                  document.size(), 2) != Z_OK)
        die("compress2");
    packed.resize(room);
    put_le32(request, static_cast<uint32_t>(packed.size()));
    request += packed;
    return request;
}

std::string log_reply(int32_t session, std::size_t body_size) {
    const std::string head = session_text(session) + "|15000|Transferência completa|||";
    const std::size_t groups = (body_size - head.size()) / 4;
    const std::size_t log_size = groups * 3;
    std::mt19937 random(11);
    constexpr const char *EVENTS[] = {
        "info|CF-e de venda emitido: CFe352405112223330001815900090000401900000",
        "info|consulta de status operacional",
        "info|comunicacao com a SEFAZ concluida em 412 ms",
        "erro|falha de rede: tempo de resposta excedido, nova tentativa agendada",
        "info|CF-e de cancelamento emitido",
        "info|verificacao de certificado ICP-Brasil: valido",
    };
    std::string log;
    log.reserve(log_size + 256);
    while (log.size() < log_size) {
        log += "2024050" + std::to_string(1 + random() % 9) + digits(random, 6) + "|SAT|" +
               EVENTS[random() % std::size(EVENTS)] + digits(random, 2) + "\n";
    }
    log.resize(log_size);
    return head + emu::base64_encode(log);
}

// ---- Measurements ------------------------------------------------------------

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    const std::size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
    if (values.size() % 2 == 1) return values[mid];
    const double upper = values[mid];
    const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
    return (lower + upper) / 2;
}

}  // namespace ziduve::bench
