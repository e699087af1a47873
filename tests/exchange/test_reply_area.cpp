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
#include "libsat/call_frame.h"
#include "libsat/libsat.h"
#include "utils/utils.h"
#include "wire.h"

namespace ziduve {
namespace {

using emu::Behaviour;
using emu::Prefix;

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

// The first position from offset on where the receive area holds a byte
// other than zero; the area's size when there is none.
std::size_t first_byte_left(std::size_t offset) {
    const char *end = buffer.reply_text + REPLY_TEXT_SIZE;
    return static_cast<std::size_t>(
        std::find_if(static_cast<const char *>(buffer.reply_text + offset), end, [](char c) { return c != '\0'; }) -
        buffer.reply_text);
}

class ReplyArea : public ::testing::Test {
protected:
    void SetUp() override {
        set_default_conf();
        config.log_enable = 0;
        config.keep_open = 1;
        std::snprintf(config.port, sizeof config.port, "%s", sat.port_path().c_str());
        ASSERT_EQ(set_comm(config.port), PortResult::ok);
    }
    void TearDown() override { close_comm(); }

    // A reply of 64 KiB, which the next one is shorter than.
    void long_reply_first() {
        sat.script(Behaviour{.body = "000041|08000|", .body_size = 65536, .body_fill = 'x'});
        ASSERT_EQ(consultar_sat(41), ExchangeResult::ok);
        ASSERT_EQ(reply_length(), 65536u);
    }

    emu::Emulator sat;
};

// A failed exchange keeps the bytes it read of its frame and zeros behind
// them, however long the reply before it was.
TEST_F(ReplyArea, AFailedExchangeAfterALongReplyLeavesZerosBehindItsPartialFrame) {
    sat.script(Behaviour{.body = "000042|08000|", .body_size = MAX_REPLY_BODY, .body_fill = 'x'});
    ASSERT_EQ(consultar_sat(42), ExchangeResult::ok);
    ASSERT_EQ(reply_length(), MAX_REPLY_BODY);

    sat.script(Behaviour{.cut_after = 30});  // the header and 17 bytes of the body
    EXPECT_EQ(consultar_sat(43), ExchangeResult::timeout);
    EXPECT_EQ(std::string(buffer.reply_text, 17), "000043|08000|SAT ");
    EXPECT_EQ(first_byte_left(17), REPLY_TEXT_SIZE) << "a byte of the earlier reply";
}

// A shorter reply that succeeds leaves zeros behind it, not a terminator
// in front of the rest of the longer one.
TEST_F(ReplyArea, AShorterReplyLeavesZerosBehindIt) {
    long_reply_first();
    ASSERT_EQ(consultar_sat(42), ExchangeResult::ok);
    const std::size_t length = reply_length();
    EXPECT_EQ(std::strlen(buffer.reply_text), length);
    EXPECT_EQ(first_byte_left(length), REPLY_TEXT_SIZE) << "a byte of the earlier reply";
}

// A call that ends before its exchange (out of memory, a sale that does
// not compress) clears the previous reply: a host still holding the
// pointer that the last call returned must not read it as this call's.
TEST_F(ReplyArea, ACallThatEndsWithoutAnExchangeClearsThePreviousReply) {
    long_reply_first();
    {
        CallFrame call(commands::ConsultarSAT, 42);
        call.begin();
        call.fail(TEXT_OUT_OF_MEMORY, "memoria insuficiente.");
    }
    EXPECT_EQ(first_byte_left(0), REPLY_TEXT_SIZE) << "a byte of the previous reply";
}

// A frame whose header declares a body beyond the receive area is noise,
// even when the whole of it comes and its checksum matches: nothing is read
// into the area past its room, and the reply behind it is taken.
TEST_F(ReplyArea, AFrameDeclaringMoreThanTheAreaHoldsIsNeverTaken) {
    std::string body = "000042|08000|";
    body.resize(MAX_REPLY_BODY + 1, 'x');
    sat.script(Behaviour{.before = {Prefix::garbage(test::reply_frame(body))}});
    ASSERT_EQ(consultar_sat(42), ExchangeResult::ok);
    EXPECT_EQ(std::string(buffer.reply_text), "000042|08000|SAT em Operação||");
    EXPECT_EQ(reply_length(), std::strlen(buffer.reply_text));
}

}  // namespace
}  // namespace ziduve
