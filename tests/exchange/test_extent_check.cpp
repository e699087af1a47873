// Checking builds stop the library at the end of a command when a byte past
// a large field's written extent is not zero: a writer that went around the
// extent would leave bytes that no clearing removes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "commusb/commusb.h"
#include "libsat/libsat.h"
#include "ziduve.h"

using ziduve::buffer;
// The library is linked in, not loaded: no load routine runs, so there is
// no port and every command fails its open after the record was used.
using ziduve::TEXT_OPEN_FAILED;

TEST(ExtentCheck, WritesThroughTheExtentsPass) {
    const char text[] = "000001|08000|texto longo de uma resposta anterior";
    buffer.reply_written.copy(buffer.reply_text, 0, text, sizeof text);
    EXPECT_STREQ(ConsultarSAT(1), TEXT_OPEN_FAILED);
    // The exchange clears the previous reply, not the start of the call: a
    // failed one must still leave none of it.
    EXPECT_EQ(std::string(buffer.reply_text, sizeof text), std::string(sizeof text, '\0'));
}

TEST(ExtentCheck, AByteWrittenAroundTheExtentStopsTheCommand) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            buffer.reply_text[100] = 'x';
            ConsultarSAT(2);
        },
        "ConsultarSAT left bytes past a written extent");
}
