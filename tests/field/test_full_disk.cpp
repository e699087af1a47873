// The log on a device with no room left: every log write fails, and every
// command still succeeds and returns its reply.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "field.h"

namespace ziduve::field {
namespace {

// A sale, a log extraction and a query, logged at level 2 (whole messages).
void commands_succeed(test::Library &lib) {
    const std::string sale = sale_document();
    auto text = [](const char *reply) { return std::string(reply ? reply : "(NULL)"); };
    EXPECT_EQ(text(lib.ConsultarSAT(6101)).rfind("006101|08000|", 0), 0u);
    const std::string issued = text(lib.EnviarDadosVenda(6102, CODE, sale.c_str()));
    EXPECT_EQ(field_of(issued, 1), "06000") << issued.substr(0, 200);
    EXPECT_NE(text(lib.Base64ToAscii()).find("<CFe"), std::string::npos);
    EXPECT_EQ(field_of(text(lib.ExtrairLogs(6103, CODE)), 1), "15000");
    EXPECT_EQ(field_of(text(lib.ConsultarUltimaSessaoFiscal(6104, CODE)), 8), field_of(issued, 8));
}

TEST(FullDisk, LogOnDevFull) {
    Rig rig({.log_level = 2, .log_file = "/dev/full"});
    ASSERT_TRUE(rig.lib().loaded());
    commands_succeed(rig.lib());
}

// A small tmpfs, filled up, in a mount namespace of this test process alone.
TEST(FullDisk, LogOnAFullFileSystem) {
    Rig rig({.log_level = 2, .log_file = "cheio/sat.log"}, Load::later);
    const std::string mount_point = rig.dir().file("cheio");
    ASSERT_EQ(::mkdir(mount_point.c_str(), 0755), 0);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);

    // Fill it: the last write fails for want of room.
    {
        FILE *filler = std::fopen((mount_point + "/enche").c_str(), "w");
        ASSERT_NE(filler, nullptr);
        const std::string block(4096, 'x');
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {}
        std::fclose(filler);
        FILE *probe = std::fopen((mount_point + "/sonda").c_str(), "w");
        ASSERT_NE(probe, nullptr);
        EXPECT_TRUE(std::fputs("x", probe) < 0 || std::fflush(probe) != 0) << "the file system still has room";
        std::fclose(probe);
    }

    rig.load();
    ASSERT_TRUE(rig.lib().loaded());
    commands_succeed(rig.lib());
    rig.unload();
    ::umount2(mount_point.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace ziduve::field
