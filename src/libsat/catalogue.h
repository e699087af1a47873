// The command catalogue: one record per SAT command with every fact of it
// that the library needs, made from command_list.h. The call frame and the
// exchange (the flags, through the call) read these records; nothing
// compares a command's name to find out how it behaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "command_list.h"
#include "commusb/commusb.h"
#include "utils/utils.h"
#include "ziduve.h"

namespace ziduve {

struct CommandInfo {
    const char *exported_name;  // the C export; logged when an argument is refused
    const char *command_name;   // the wire name: the request's second field and the log name
    unsigned index;             // its place in ZIDUVE_COMMAND_LIST: its timeout is config.timeouts[index]
    int32_t timeout_floor;      // seconds: the default and the least that the file may set
    // Which replies answer it: own_session for a command about itself; the
    // session-less queries about another session take theirs.
    ReplyMatch match;
    // Logs its whole reply itself above log level 1 (a document).
    bool logs_own_reply;
};

// In the order of command_list.h, which indexes the timeouts.
#define ZIDUVE_COMMAND(name, wire, floor, match, logs_own_reply, arg_bytes) \
    {#name, wire, command_list::index_of(command_list::CommandId::name), floor, ReplyMatch::match, logs_own_reply},
inline constexpr CommandInfo CATALOGUE[] = {ZIDUVE_COMMAND_LIST(ZIDUVE_COMMAND)};
#undef ZIDUVE_COMMAND

inline constexpr std::size_t COMMAND_COUNT = sizeof CATALOGUE / sizeof CATALOGUE[0];
static_assert(COMMAND_COUNT == TIMEOUT_COUNT);

// Each export's arguments take the bytes that command_list.h gives for its
// decorated Windows name: what the export lists are made from matches the
// prototypes of ziduve.h.
namespace detail {
template <typename R, typename... A>
constexpr unsigned stack_bytes_32(R(ZIDUVE_CALL *)(A...)) {
    return (0u + ... + (std::is_pointer_v<A> ? 4u : static_cast<unsigned>((sizeof(A) + 3) / 4 * 4)));
}
}  // namespace detail
#define ZIDUVE_CHECK_COMMAND(name, wire, floor, match, logs_own_reply, arg_bytes) \
    static_assert(detail::stack_bytes_32(&::name) == arg_bytes, #name ": arguments of another size");
#define ZIDUVE_CHECK_HELPER(name, arg_bytes) \
    static_assert(detail::stack_bytes_32(&::name) == arg_bytes, #name ": arguments of another size");
ZIDUVE_COMMAND_LIST(ZIDUVE_CHECK_COMMAND)
ZIDUVE_HELPER_LIST(ZIDUVE_CHECK_HELPER)
#undef ZIDUVE_CHECK_COMMAND
#undef ZIDUVE_CHECK_HELPER

// The records by their exported names, for the exports.
namespace commands {
#define ZIDUVE_BY_NAME(name, ...) \
    inline constexpr const CommandInfo &name = CATALOGUE[command_list::index_of(command_list::CommandId::name)];
ZIDUVE_COMMAND_LIST(ZIDUVE_BY_NAME)
#undef ZIDUVE_BY_NAME
}  // namespace commands

}  // namespace ziduve
