/*
 * Starts programs with posix_spawnp and collects how they end. run_program() is the whole path: it
 * opens two capture files, spawns with them as output and error, waits, and reads them back. Both
 * forms of spawn_program() meet in the first, which builds the folder change, the arguments and
 * the environment.
 */
#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

#include "scratch_dir.h"

extern char **environ;

namespace ziduve::test {

pid_t spawn_program(const std::vector<std::string> &args, const std::filesystem::path &dir,
                    const DescriptorActions &descriptors, const std::vector<std::string> &extra_env) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (descriptors) descriptors(actions);
    // Actions run in the order added, so a relative path in the caller's own actions is still
    // resolved against the parent's folder, while the program itself starts in dir.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // The inherited environment without the library's settings, and
    // without what extra_env sets anew (the first of two entries is the
    // one a program reads).
    auto named_in_extra = [&](std::string_view entry) {
        // An entry without "=" counts as a name in full, since substr then takes it whole.
        const std::string_view name = entry.substr(0, entry.find('='));
        for (const std::string &x : extra_env)
            if (std::string_view(x).substr(0, x.find('=')) == name) return true;
        return false;
    };
    std::vector<std::string> env_text;
    for (char **e = environ; *e; ++e)
        if (std::string_view(*e).rfind("ZIDUVE_", 0) != 0 && !named_in_extra(*e)) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    // The pointers are taken only once env_text is complete, as growing it could move the strings
    // they point into.
    std::vector<char *> envp;
    for (std::string &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // The pid is reset on failure because its value is then unspecified.
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

pid_t spawn_program(const std::vector<std::string> &args, const std::filesystem::path &dir, int out_fd, int err_fd,
                    const std::vector<std::string> &extra_env) {
    return spawn_program(
        args, dir,
        [&](posix_spawn_file_actions_t &actions) {
            // The copy made by dup2 stays open in the new program, even where the original is
            // marked close-on-exec.
            if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
            if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
        },
        extra_env);
}

int wait_exit(pid_t pid) {
    int status = 0;
    // A signal that interrupts the wait only restarts it; another error, such as a pid that is no
    // child, gives -1.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // A program that exits with 3 gives 3; one killed by signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ProgramRun run_program(const std::vector<std::string> &args, const std::filesystem::path &dir,
                       const std::vector<std::string> &extra_env, const std::string &capture) {
    ProgramRun run;
    const std::string out_file = (dir / (capture + ".out")).string(), err_file = (dir / (capture + ".err")).string();
    // An earlier capture of the same name in dir is overwritten, so runs whose files are to be
    // kept need different names.
    const int out_fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = spawn_program(args, dir, out_fd, err_fd, extra_env);
    // The child holds copies of its own, so the parent's can go before the wait.
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    if (pid <= 0) return run;
    run.status = wait_exit(pid);
    run.out = read_file(out_file);
    run.err = read_file(err_file);
    return run;
}

}  // namespace ziduve::test
