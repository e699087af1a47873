// Separate host programs for tests and benchmarks: each started in a folder
// of its own with the caller's environment less its ZIDUVE_ variables (a
// developer's own settings must not steer a test), and its end read the
// way a shell reports it.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ziduve::test {

// The child's own descriptor set-up: dup2, open or close actions.
using DescriptorActions = std::function<void(posix_spawn_file_actions_t &)>;

// Starts args[0] (looked up on PATH when it holds no slash) in dir with the
// extra environment entries added; -1 when it cannot start.
pid_t spawn_program(const std::vector<std::string> &args, const std::filesystem::path &dir,
                    const DescriptorActions &descriptors, const std::vector<std::string> &extra_env = {});
// The same with standard output and error on these descriptors (-1: the
// caller's own).
pid_t spawn_program(const std::vector<std::string> &args, const std::filesystem::path &dir, int out_fd, int err_fd,
                    const std::vector<std::string> &extra_env = {});

// Waits for pid: its exit status, or 128 + the signal that ended it.
int wait_exit(pid_t pid);

// A finished program run.
struct ProgramRun {
    int status = -1;  // -1: it did not start
    std::string out, err;
};

// Runs the program to its end in dir, its output and error kept in files
// there named after capture ("NAME.out", "NAME.err").
ProgramRun run_program(const std::vector<std::string> &args, const std::filesystem::path &dir,
                       const std::vector<std::string> &extra_env = {}, const std::string &capture = "run");

}  // namespace ziduve::test
