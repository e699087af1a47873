// The receive area as the exchange leaves it, read directly: the library is
// linked in and runs the exchange against the device emulator on a
// pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "commusb/commusb.h"
#include "emulator.h"
#include "libsat/libsat.h"
#include "utils/utils.h"

namespace ziduve {
namespace {

using emu::Behaviour;

ExchangeResult consultar_sat(int32_t session) {
    clear_record_but_reply(&buffer);
    std::strcpy(buffer.command_name, "ConsultarSAT");
    buffer.session_number = session;
    buffer.timeout_seconds = 3;
    int length = 0;
    buffer.request_written.write(buffer.request_text, 0, [&](char *at) {
        length = std::snprintf(at, 64, "%06d|ConsultarSAT", session);
        return static_cast<std::size_t>(length) + 1;
    });
    return sendto_serial(&buffer, length);
}

// A failed exchange keeps the bytes it read of its frame and zeros behind
// them, however long the reply before it was.
TEST(ReplyArea, AFailedExchangeAfterALongReplyLeavesZerosBehindItsPartialFrame) {
    emu::Emulator sat;
    set_default_conf();
    config.log_enable = 0;
    config.keep_open = 1;
    std::snprintf(config.port, sizeof config.port, "%s", sat.port_path().c_str());
    ASSERT_EQ(set_comm(config.port), PortResult::ok);

    sat.script(Behaviour{.body = "000042|08000|", .body_size = MAX_REPLY_BODY, .body_fill = 'x'});
    ASSERT_EQ(consultar_sat(42), ExchangeResult::ok);
    ASSERT_EQ(reply_length(), MAX_REPLY_BODY);

    sat.script(Behaviour{.cut_after = 30});  // the header and 17 bytes of the body
    EXPECT_EQ(consultar_sat(43), ExchangeResult::timeout);
    EXPECT_EQ(std::string(buffer.reply_text, 17), "000043|08000|SAT ");
    const char *end = buffer.reply_text + REPLY_TEXT_SIZE;
    const char *left = std::find_if(static_cast<const char *>(buffer.reply_text + 17), end,
                                    [](char c) { return c != '\0'; });
    EXPECT_EQ(left, end) << "a byte of the earlier reply at " << (left - buffer.reply_text);
    close_comm();
}

}  // namespace
}  // namespace ziduve
