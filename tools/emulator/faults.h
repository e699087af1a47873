// Scripted behaviour of the device for one request: which frames go ahead of
// the reply, what the reply holds, and how its bytes are timed. The fields
// combine freely; the default is a plain, prompt answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ziduve::emu {

using std::chrono::milliseconds;

// A frame (or bytes) sent ahead of the reply, then a gap.
struct Prefix {
    enum class Kind {
        bad_checksum,   // the reply frame itself with its checksum off by one
        control,        // a 13-byte ACK, DC1, NAK or SYN frame
        other_session,  // the reply with another session number, good checksum
        garbage,        // raw bytes
        header_only,    // a data frame header declaring `declared_length`, no body
    };
    Kind kind = Kind::garbage;
    uint8_t control_type = 0;          // control: 0x06, 0x11, 0x15 or 0x16
    std::optional<int32_t> session{};  // other_session: default the request's minus 1
    std::string bytes{};               // garbage
    uint32_t declared_length = 0;      // header_only
    milliseconds gap{0};               // silence after this prefix

    static Prefix bad_checksum(milliseconds gap = milliseconds{0});
    static Prefix control(uint8_t type, milliseconds gap = milliseconds{0});
    static Prefix other_session(milliseconds gap = milliseconds{0}, std::optional<int32_t> session = std::nullopt);
    static Prefix garbage(std::string bytes, milliseconds gap = milliseconds{0});
    static Prefix header_only(uint32_t declared_length, milliseconds gap = milliseconds{0});
};

// A point in the reply frame where a pause is made.
struct Split {
    std::size_t offset = 0;  // bytes of the reply frame sent before the pause
    milliseconds gap{0};
};

struct Behaviour {
    std::vector<Prefix> before{};            // sent first, in order
    std::optional<std::string> body{};       // reply body verbatim; the device's logic is skipped
    bool own_session = false;                // body: its session number replaced by the request's
    std::optional<std::size_t> body_size{};  // pad (with body_fill) or cut the body to exactly this size
    char body_fill = ' ';
    bool reply = true;                       // false: no reply frame (prefixes still go)
    milliseconds delay{0};                   // before the first byte
    std::vector<Split> splits{};             // pauses inside the reply frame
    std::optional<std::size_t> cut_after{};  // send only this many bytes of the reply frame
    std::string trailer{};                   // raw bytes right behind the reply (line noise, a pad)
    // Close the line (unplug) after the last byte sent, once the host has
    // read it (at most 2 s later).
    bool hang_up = false;
    // Hold all of this output back until the next request has been read,
    // then send it ahead of that request's own: a device still busy with
    // a command when the host gave up and sent the next.
    bool after_next_request = false;

    static Behaviour silent() { return Behaviour{.reply = false}; }
    static Behaviour verbatim(std::string body) { return Behaviour{.body = std::move(body)}; }
    // The body as the answer to whichever request comes: with its session.
    static Behaviour verbatim_own_session(std::string body) {
        return Behaviour{.body = std::move(body), .own_session = true};
    }
    static Behaviour delayed(milliseconds d) { return Behaviour{.delay = d}; }
};

// One timed piece of output: wait `delay`, then write `bytes`, then hang
// up when asked.
struct Step {
    milliseconds delay{0};
    std::string bytes{};
    bool hang_up = false;
};

// The output for one request. body is the reply body, body_size already
// applied (nullopt: the device has no answer, so only prefixes and the
// hang-up, if any, remain).
std::vector<Step> build_plan(const Behaviour &behaviour, uint8_t seq, int32_t session,
                             const std::optional<std::string> &body);

// The body with its leading session number replaced.
std::string with_session(const std::string &body, int32_t session);

// A fault of one command, as `--fault COMMAND:KIND[:COUNT]` gives it. Each
// call of the command takes the first of its faults that has calls left;
// a call that no fault takes follows the script (Emulator::script).
struct CommandFault {
    enum class Kind {
        reply_lost,  // carried out, no reply
        late,        // carried out at once, the reply `late` later
        busy,        // xx098 `busy` times, carried out on the next call
        silent,      // not carried out, no reply
        noise,       // NOISE on the line right ahead of the reply
        unplug,      // not carried out; the line hangs up
    };
    std::string command;  // the name the request carries (TrocarCodigoDeAtivacaoSAT)
    Kind kind = Kind::reply_lost;
    milliseconds late{0};
    int busy = 0;
    // Calls affected; nullopt: every call. For busy, one affected call is
    // `busy` refusals and the call that then works (which the command's
    // later faults may take in turn).
    std::optional<int> count = 1;
};

// The fault kinds, one row each: the name `--fault` takes, the value it
// needs after "=" (empty: none) and the line of the emulator's help. The
// parser, its error text and the help are read from here.
struct FaultKindRow {
    CommandFault::Kind kind;
    std::string_view name;
    std::string_view value;  // "SEGUNDOS", "N" or empty
    std::string_view help;   // continuation lines start with '\n'
};
inline constexpr FaultKindRow FAULT_KINDS[] = {
    {CommandFault::Kind::reply_lost, "reply-lost", "", "executa o comando (a venda é emitida) e não responde"},
    {CommandFault::Kind::late, "late", "SEGUNDOS",
     "executa o comando ao receber e responde SEGUNDOS depois (até 3600, com até três\n"
     "decimais); pedidos que chegam nesse intervalo são lidos e executados na chegada e\n"
     "suas respostas saem, em ordem, logo depois da resposta atrasada"},
    {CommandFault::Kind::busy, "busy", "N",
     "responde N vezes o xx098 do comando, \"SAT em processamento. Tente novamente.\"\n"
     "(06098 para EnviarDadosVenda), sem executar; a chamada seguinte é executada (e pode\n"
     "ser tomada pela próxima falha do comando); QUANTAS conta essas rodadas"},
    {CommandFault::Kind::silent, "silent", "", "lê o pedido, não executa e não responde"},
    {CommandFault::Kind::noise, "noise", "", "envia 8 bytes de ruído (FF 00 FE 55 AA 00 7E 80) logo antes da resposta"},
    {CommandFault::Kind::unplug, "unplug", "",
     "não executa e desliga a linha, como um SAT desconectado; um segundo depois surge uma\n"
     "porta nova atrás do --link, cujo caminho é escrito na saída padrão"},
};

// The kinds as the help lists them, one per line ("  late=SEGUNDOS  ...").
std::string fault_kinds_help();

// The line noise of CommandFault::Kind::noise: no 0x01, so nothing in it
// can start a frame.
inline constexpr std::string_view NOISE{"\xFF\x00\xFE\x55\xAA\x00\x7E\x80", 8};

// "COMMAND:KIND[:COUNT]" with KIND reply-lost, late=SECONDS (up to 3600,
// at most 3 decimals), busy=N (1 to 1000), silent, noise or unplug, COUNT
// 1 to 1000000 or "*". The command is one of the sixteen, by the name its
// request carries or the exported name. On error returns nullopt and sets
// `error` to a message in Portuguese that names what is wrong.
std::optional<CommandFault> parse_fault(std::string_view text, std::string &error);

}  // namespace ziduve::emu
