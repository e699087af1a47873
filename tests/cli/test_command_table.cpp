// The tools' command table against the library's catalogue: the tools
// cannot include the catalogue, so they keep the facts they need in their
// own rows, and this holds the two equal.
#include <gtest/gtest.h>

#include "commands.h"
#include "libsat/catalogue.h"

namespace tools = ziduve::tools;

// As many rows as commands, and each command of the library found among
// them: the same sixteen.
TEST(CommandTable, ListsTheLibrarysCommandsWithTheirDefaultTimeouts) {
    ASSERT_EQ(tools::COMMANDS.size(), ziduve::COMMAND_COUNT);
    for (const ziduve::CommandInfo &c : ziduve::CATALOGUE) {
        SCOPED_TRACE(c.exported_name);
        const tools::CommandRow *row = tools::find_command(c.exported_name);
        ASSERT_NE(row, nullptr) << "a command of the library missing from the tools' table";
        EXPECT_EQ(row->default_timeout, c.timeout_floor);
    }
}
