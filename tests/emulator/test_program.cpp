// The ziduve-emulator program: prints its port, serves it, writes the
// configuration file, reports requests without their secrets, and cleans up
// on SIGTERM.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "sat_client.h"

extern char **environ;

using namespace sat_test;

namespace {

// Reads what arrives on fd until a line end (or the timeout).
std::string read_line(int fd, std::chrono::milliseconds timeout) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (out.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char c[256];
        const ssize_t n = ::read(fd, c, sizeof c);
        if (n <= 0) break;
        out.append(c, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

TEST(Program, ServesItsPortAndCleansUpOnSigterm) {
    std::string pattern = (std::filesystem::temp_directory_path() / "sat-prog-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    const std::filesystem::path dir = pattern;
    const std::string link = (dir / "sat").string();
    const std::string code = "segredo-de-demo";

    int out[2], err[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const std::string state = (dir / "state").string();
    std::vector<std::string> args = {ZIDUVE_EMULATOR_PROGRAM, "--link", link, "--write-ini", dir.string(),
                                     "--state", state, "--activate", code, "--verbose"};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);

    const std::string printed = read_line(out[0], 5s);
    ASSERT_FALSE(printed.empty());
    const std::string port = printed.substr(0, printed.find('\n'));
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), port);
    EXPECT_NE(read_file((dir / "vezivevi.ini").string()).find("PORT = \"" + link + "\""), std::string::npos);

    {
        Client client(link);
        EXPECT_EQ(split(client.exchange("000077|ConsultarStatusOperacional|" + code))[1], "10000");
    }
    const std::string report = read_line(err[0], 2s);
    EXPECT_NE(report.find("session=77 ConsultarStatusOperacional -> 10000"), std::string::npos) << report;
    EXPECT_EQ(report.find(code), std::string::npos);

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(std::filesystem::exists(state));
    ::close(out[0]);
    ::close(err[0]);
    std::filesystem::remove_all(dir);
}
