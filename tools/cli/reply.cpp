// Reply layouts of the SAT standard, exit status, Base64.
#include "cli.h"

#include <cstdint>
#include <initializer_list>

namespace ziduve::cli {

namespace {

using Names = std::vector<std::string_view>;

// Concatenates lists of names in order. The views point at string literals, so copying them costs
// no text and they never dangle.
Names join(std::initializer_list<Names> parts) {
    Names all;
    for (const Names &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Position is what counts: name i labels field i of the reply. This list and FISCAL_HEAD must stay
// above the layouts, because the globals of a file are built from top to bottom and join reads
// both while the layouts are being built.
const Names COMMON = {"numeroSessao", "EEEEE", "mensagem", "cod", "mensagemSEFAZ"};
// Sale and cancellation put the CCCC field after the code.
const Names FISCAL_HEAD = {"numeroSessao", "EEEEE", "CCCC", "mensagem", "cod", "mensagemSEFAZ"};

struct Layout {
    // An error reply is trusted only for these leading names; field_names numbers whatever
    // follows.
    std::size_t head;  // fields named when the code is a device error
    Names names;
};

const Layout PLAIN{5, COMMON};
const Layout ATIVAR{5, join({COMMON, {"CSR"}})};
const Layout VENDA{
    6, join({FISCAL_HEAD,
             {"arquivoCFeSAT", "timeStamp", "chaveConsulta", "valorTotalCFe", "CPFCNPJValue", "assinaturaQRCODE"}})};
const Layout CANCELAMENTO{
    6, join({FISCAL_HEAD,
             {"arquivoCFeBase64", "timeStamp", "chaveConsulta", "valorTotalCFe", "CPFCNPJValue", "assinaturaQRCODE"}})};
const Layout TESTE{5, join({COMMON, {"arquivoCFeBase64", "timeStamp", "numDocFiscal", "chaveConsulta"}})};
const Layout STATUS{5, join({COMMON, Names(tools::STATUS_FIELDS.begin(), tools::STATUS_FIELDS.end())})};
const Layout LOGS{5, join({COMMON, {"arquivoLog"}})};

// The command that replies in each layout but PLAIN, and the family of its
// reply codes (their first two digits).
struct LayoutOwner {
    std::string_view command, family;
    const Layout *layout;
};
// One table serves both lookups: by command in layout_for and by family in layout_for_code.
const LayoutOwner LAYOUT_OWNERS[] = {
    {"AtivarSAT", "04", &ATIVAR},
    {"EnviarDadosVenda", "06", &VENDA},
    {"CancelarUltimaVenda", "07", &CANCELAMENTO},
    {"TesteFimAFim", "09", &TESTE},
    {"ConsultarStatusOperacional", "10", &STATUS},
    {"ExtrairLogs", "15", &LOGS},
};

// Fields that carry a whole document in Base64.
bool is_document_field(std::string_view name) {
    // A new document field in a layout must be added here too, or format_fields prints it in full.
    return name == "arquivoCFeSAT" || name == "arquivoCFeBase64" || name == "arquivoLog";
}

// Empty text counts as not numeric, so a missing code is never taken for a valid one.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The code's first two digits tell which command wrote a reply; a code
// read as a number ("6000") has lost its leading zero.
const Layout &layout_for_code(std::string_view code) {
    // The array starts zeroed, so it is always terminated. A code of any other length leaves it
    // empty, which matches no family and gives PLAIN.
    char family[3] = "";
    if (code.size() == 5) {
        family[0] = code[0];
        family[1] = code[1];
    } else if (code.size() == 4) {
        // "6000" becomes "06", the same family as "06000", and so selects VENDA.
        family[0] = '0';
        family[1] = code[0];
    }
    const std::string_view f(family);
    for (const LayoutOwner &o : LAYOUT_OWNERS)
        if (f == o.family) return *o.layout;
    return PLAIN;
}

const Layout &layout_for(std::string_view command, std::string_view code) {
    for (const LayoutOwner &o : LAYOUT_OWNERS)
        if (command == o.command) return *o.layout;
    // These two queries can return the reply of different commands, so the code and not the
    // command name decides the layout.
    if (command == "ConsultarNumeroSessao" || command == "ConsultarUltimaSessaoFiscal") return layout_for_code(code);
    return PLAIN;
}

bool is_success_code(std::string_view code) {
    // "06000" is a success and "06001" is not. The length test comes before the subtraction, which
    // would wrap around on a shorter code.
    return all_digits(code) && code.size() >= 3 && code.substr(code.size() - 3) == "000";
}

// The position of a character is its 6-bit value, so the order must not change.
constexpr std::string_view BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

int exit_status_for_reply(const char *reply) {
    if (reply == nullptr) return EXIT_ERRO_LIB;
    std::vector<std::string_view> fields = split_fields(reply);
    // Without a numeric second field the text is not a device's answer, so it counts as a library
    // error and not as an error code of the SAT.
    if (fields.size() < 2 || !all_digits(fields[1])) return EXIT_ERRO_LIB;
    return is_success_code(fields[1]) ? EXIT_SUCESSO : EXIT_ERRO_SAT;
}

int exit_status_for_set_porta(int result) { return result == 0 ? EXIT_SUCESSO : EXIT_ERRO_LIB; }

// Returns exactly one name per field, which lets format_fields and reply_field index both lists
// together.
std::vector<std::string> field_names(std::string_view command, std::string_view reply) {
    std::vector<std::string_view> fields = split_fields(reply);
    std::string_view code = fields.size() > 1 ? fields[1] : std::string_view{};
    const Layout &layout = layout_for(command, code);
    // A failed sale gets 6 names, a successful one 12.
    std::size_t named = is_success_code(code) ? layout.names.size() : layout.head;
    std::vector<std::string> names;
    names.reserve(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // Numbers count from 1: a PLAIN reply of 7 fields ends in campo6 and campo7. Names beyond
        // the last field are simply unused.
        if (i < named) names.emplace_back(layout.names[i]);
        else names.push_back("campo" + std::to_string(i + 1));
    }
    return names;
}

// With keep at 10, a value of 34 characters is returned whole, while one of 35 becomes its first
// 10 plus "... (35 caracteres)", 29 in total.
std::string shorten(std::string_view value, std::size_t keep) {
    // Cutting is only worth it when it saves more than the note it adds.
    if (value.size() <= keep + 24) return std::string(value);
    return std::string(value.substr(0, keep)) + "... (" + std::to_string(value.size()) + " caracteres)";
}

std::string format_fields(std::string_view command, std::string_view reply) {
    std::vector<std::string_view> fields = split_fields(reply);
    // Applies the same test as exit_status_for_reply; text that is not a proper reply is shown as
    // it came, with a closing line break.
    if (fields.size() < 2 || !all_digits(fields[1])) {
        std::string text(reply);
        if (text.empty() || text.back() != '\n') text += '\n';
        return text;
    }
    std::vector<std::string> names = field_names(command, reply);
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        out += names[i];
        out += ": ";
        out += is_document_field(names[i]) ? shorten(fields[i]) : std::string(fields[i]);
        out += '\n';
    }
    return out;
}

// Gives nullopt when the layout does not name the field, the reply is too short, or an error reply
// leaves it outside the head. A field that is present but empty gives an empty string instead.
std::optional<std::string> reply_field(std::string_view command, std::string_view reply, std::string_view name) {
    std::vector<std::string_view> fields = split_fields(reply);
    std::vector<std::string> names = field_names(command, reply);
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (names[i] == name) return std::string(fields[i]);
    return std::nullopt;
}

// Strict about symbols, lenient about line breaks and missing padding. Empty input decodes to an
// empty string, not to nullopt.
std::optional<std::string> decode_base64(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t bits = 0;
    int held = 0;     // bits waiting in `bits`
    int symbols = 0;  // alphabet characters read
    int padding = 0;
    for (char c : text) {
        if (c == '\r' || c == '\n') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        std::size_t v = BASE64_ALPHABET.find(c);
        // Once an = has been seen, a further symbol makes the text invalid; only more = signs or
        // line breaks may follow.
        if (v == std::string_view::npos || padding > 0) return std::nullopt;
        // Older bits are shifted out at the top, which is well defined for an unsigned type; only
        // the lowest held bits still matter.
        bits = (bits << 6) | static_cast<uint32_t>(v);
        held += 6;
        ++symbols;
        // For "TWE=", the values 19 and 22 give 12 bits, whose top 8 are 77, 'M'. Adding 4 makes
        // 10 waiting bits and yields 97, 'a'. The 2 bits left at the end are dropped.
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<char>((bits >> held) & 0xFF));
        }
    }
    // One character alone cannot hold a byte; padding, when given, must
    // complete the last group.
    if (symbols % 4 == 1) return std::nullopt;
    // "TWE" and "TWE=" both give "Ma"; "TWE==" fails because 3 + 2 is not a multiple of 4.
    if (padding > 0 && (padding > 2 || (symbols + padding) % 4 != 0)) return std::nullopt;
    return out;
}

}  // namespace ziduve::cli
