#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "libsat/test_hooks.h"
#include "test_files.h"
#include "utils/utils.h"

using namespace ziduve;

namespace {

void set_time_zone(const char *tz) {
#if defined(_WIN32)
    _putenv_s("TZ", tz);
    _tzset();
#else
    setenv("TZ", tz, 1);
    tzset();
#endif
}

// Changes TZ the way a host may do it, without announcing it through tzset:
// localtime must still follow it. The Windows runtime reads TZ in _tzset
// only, so there it is announced.
void change_time_zone_variable(const char *tz) {
#if defined(_WIN32)
    set_time_zone(tz);
#else
    setenv("TZ", tz, 1);
#endif
}

std::string utc_digits(std::time_t t) {
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", std::gmtime(&t));
    return text;
}

void enable_logging_to(const char *target) { test_hooks::reset_state_logging_to(target); }

class LogTest : public ::testing::Test {
protected:
    ScratchDir dir;
};

TEST_F(LogTest, StdoutAndStderrTargetsGoByTheirFirstSixCharacters) {
    struct Case {
        const char *target;
        bool to_stdout;
    };
    const Case cases[] = {{"stdout", true}, {"stdout.log", true}, {"stderr", false}, {"stderr-x", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        logger(c.target, "a|b");
        logger(c.target, "c");
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        // Streams get the text as it is, with no line end between lines.
        EXPECT_EQ(c.to_stdout ? out : err, "a|bc");
        EXPECT_EQ(c.to_stdout ? err : out, "");
        EXPECT_FALSE(file_exists(c.target));
    }
}

TEST_F(LogTest, OtherTargetsAreFilesWithOneLineEndPerLine) {
    for (const char *target : {"STDOUT", "stdou", "sat.log"}) {
        SCOPED_TRACE(target);
        testing::internal::CaptureStdout();
        logger(target, "20240131235959|LIB-SAT|info|ConsultarSAT:123456 (args=none)");
        logger(target, "x|000001|ConsultarSAT");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(read_file(target),
                  "20240131235959|LIB-SAT|info|ConsultarSAT:123456 (args=none)\n"
                  "x|000001|ConsultarSAT\n");
    }
}

TEST_F(LogTest, FileInMissingDirectoryIsDroppedSilentlyUntilTheDirectoryExists) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(logger("missing/sat.log", "lost"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(file_exists("missing"));

    std::filesystem::create_directory("missing");
    logger("missing/sat.log", "kept");
    EXPECT_EQ(read_file("missing/sat.log"), "kept\n");
}

TEST_F(LogTest, TimestampIsLocalTimeAsFourteenDigits) {
    set_time_zone("UTC0");
    std::time_t before = std::time(nullptr);
    std::string stamp = GetTimeStamp();
    std::time_t after = std::time(nullptr);
    EXPECT_EQ(stamp.size(), 14u);
    EXPECT_TRUE(starts_with_timestamp(stamp + "|")) << stamp;
    EXPECT_TRUE(stamp == utc_digits(before) || stamp == utc_digits(after)) << stamp;

    // A zone changed while the process runs is followed: five hours east.
    change_time_zone_variable("ABC-5");
    before = std::time(nullptr);
    stamp = GetTimeStamp();
    after = std::time(nullptr);
    EXPECT_TRUE(stamp == utc_digits(before + 5 * 3600) || stamp == utc_digits(after + 5 * 3600)) << stamp;
}

TEST_F(LogTest, LoggingIsOnOnlyWithEnableLevelAndTarget) {
    struct Case {
        int32_t enable, level;
        const char *file;
        bool on;
    };
    const Case cases[] = {{1, 1, "sat.log", true},  {5, 2, "stdout", true},    {0, 1, "sat.log", false},
                          {1, 0, "sat.log", false}, {1, -1, "sat.log", false}, {1, 1, "", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.enable << "/" << c.level << "/'" << c.file << "'");
        test_hooks::reset_state_logging_to(c.file, c.enable, c.level);
        EXPECT_EQ(logging_on(), c.on);
        testing::internal::CaptureStdout();
        log_event(TAG_LIB, LEVEL_INFO, "%s", "event");
        const bool written = !testing::internal::GetCapturedStdout().empty() ||
                             (c.file[0] != '\0' && file_exists(c.file));
        EXPECT_EQ(written, c.on);
        std::filesystem::remove("sat.log");
    }
}

TEST_F(LogTest, EventLineHasTimestampTagLevelAndMessage) {
    enable_logging_to("sat.log");
    log_event(TAG_SAT_LIB, LEVEL_ERRO, "%s:%d %s", "ConsultarSAT", 123456, "a|b");
    const std::string line = read_file("sat.log");
    EXPECT_TRUE(starts_with_timestamp(line)) << line;
    EXPECT_EQ(line.substr(14), "|SAT-LIB|erro|ConsultarSAT:123456 a|b\n");
}

TEST_F(LogTest, OverlongLineIsCutAtTheBufferSize) {
    enable_logging_to("sat.log");
    const std::string huge(LOG_BUFFER_SIZE + 1000, 'z');
    log_event(TAG_LIB, LEVEL_INFO, "%s", huge.c_str());
    const std::string written = read_file("sat.log");
    ASSERT_EQ(written.size(), LOG_BUFFER_SIZE);  // LOG_BUFFER_SIZE - 1 characters and "\n"
    EXPECT_EQ(written.back(), '\n');
    EXPECT_EQ(written[written.size() - 2], 'z');
}

// A zone whose offset has seconds: the seconds of its local time do not
// follow the clock's, so each stamp is made afresh, also within a minute.
TEST_F(LogTest, TimestampFollowsAZoneOffsetBySeconds) {
    set_time_zone("ABC-0:00:30");
    for (int second = 0; second < 2; ++second) {
        const std::time_t before = std::time(nullptr);
        const std::string stamp = GetTimeStamp();
        const std::time_t after = std::time(nullptr);
        EXPECT_TRUE(stamp == utc_digits(before + 30) || stamp == utc_digits(after + 30)) << stamp;
        // On into the next second of the clock.
        const timespec next{after + 1, 0};
        while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &next, nullptr) == EINTR) {}
    }
    set_time_zone("UTC0");
}

// Another program may rotate or remove the file between lines: each line
// goes to the file that the name names when it is written.
TEST_F(LogTest, EachLineGoesToTheFileNamedWhenItIsWritten) {
    enable_logging_to("sat.log");
    log_event(TAG_LIB, LEVEL_INFO, "%s", "first");
    std::filesystem::rename("sat.log", "sat.log.1");
    log_event(TAG_LIB, LEVEL_INFO, "%s", "second");
    std::filesystem::remove("sat.log");
    log_event(TAG_LIB, LEVEL_INFO, "%s", "third");
    EXPECT_EQ(read_file("sat.log.1").substr(14), "|LIB|info|first\n");
    EXPECT_EQ(read_file("sat.log").substr(14), "|LIB|info|third\n");
}

#if !defined(_WIN32)
// A write that the kernel cuts short (a signal arrives while the line goes
// into a pipe that another program drains) is followed by the rest: a line
// is never left half written. The signal comes once the pipe is full, when
// the writer is certainly blocked inside its write.
TEST_F(LogTest, AWriteCutShortIsFollowedByTheRestOfTheLine) {
    ASSERT_EQ(::mkfifo("sat.fifo", 0600), 0);
    const int reader = ::open("sat.fifo", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_GT(::fcntl(reader, F_SETPIPE_SZ, 4096), 0);
    const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
    struct sigaction cut_short {};
    struct sigaction before {};
    cut_short.sa_handler = [](int) {};  // no SA_RESTART: the write returns what it took
    ASSERT_EQ(::sigaction(SIGUSR1, &cut_short, &before), 0);

    const std::string line(static_cast<std::size_t>(3 * capacity), 'z');
    const pthread_t writer = ::pthread_self();
    std::string received;
    std::thread drain([&] {
        for (int queued = 0; queued < capacity; ::ioctl(reader, FIONREAD, &queued))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::pthread_kill(writer, SIGUSR1);
        // Everything up to the writer's close (end of file).
        for (;;) {
            pollfd p{reader, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            char chunk[8192];
            const ssize_t n = ::read(reader, chunk, sizeof chunk);
            if (n <= 0) break;
            received.append(chunk, static_cast<std::size_t>(n));
        }
    });
    EXPECT_EQ(logger("sat.fifo", line.c_str()), 0);
    drain.join();
    ::close(reader);
    ::sigaction(SIGUSR1, &before, nullptr);
    EXPECT_EQ(received.size(), line.size() + 1);
    EXPECT_TRUE(received == line + "\n") << "the line came cut short";
}
#endif

}  // namespace
