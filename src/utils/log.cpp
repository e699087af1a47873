// Log writer and timestamps.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

#include "utils/utils.h"

namespace ziduve {

char LOG_BUFFER[LOG_BUFFER_SIZE];

namespace {

// 14 digits; room for any int so that formatting can never truncate.
char timestamp[64];

// The last timestamp made: its second and the time zone it was made in
// (the value of TZ). Within the same minute of the same zone the local
// time moves as the clock does, so only the seconds are written; a new
// minute or another TZ asks localtime again (zones change their offset
// at whole minutes).
struct MadeStamp {
    bool valid = false;
    std::time_t second = 0;
    bool zone_set = false;
    char zone[256] = {};
};
MadeStamp made;

bool same_zone(const char *zone) {
    if (zone == nullptr) return !made.zone_set;
    return made.zone_set && std::strcmp(zone, made.zone) == 0;
}

#if !defined(_WIN32)
// The whole of [bytes, bytes + n) and [tail, tail + 1) with as few writes as
// the file takes; false when a write fails.
bool write_line(int fd, const char *bytes, std::size_t n, const char *tail) {
    iovec parts[2] = {{const_cast<char *>(bytes), n}, {const_cast<char *>(tail), 1}};
    iovec *next = parts;
    int count = 2;
    while (count > 0) {
        const ssize_t written = ::writev(fd, next, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        auto left = static_cast<std::size_t>(written);
        while (count > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char *>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
    return true;
}
#endif

}  // namespace

bool logging_on() { return config.log_enable != 0 && config.log_level > 0 && config.log_file[0] != '\0'; }

int32_t logger(const char *target, const char *text) {
    if (std::strncmp(target, "stdout", 6) == 0) {
        const int r = std::fputs(text, stdout);
        std::fflush(stdout);
        return r;
    }
    if (std::strncmp(target, "stderr", 6) == 0) return std::fputs(text, stderr);
#if defined(_WIN32)
    // The runtime's text mode writes each line end as CR LF.
    FILE *file = std::fopen(target, "a+");
    if (file == nullptr) return 0;
    std::fprintf(file, "%s\n", text);
    return std::fclose(file);
#else
    // One open, one write and one close: the line is in the file named now
    // (which another program may have moved away since the last line) when
    // this returns. Opened as stdio's "a+" opens, so that a FIFO does not
    // wait for a reader; a full disk drops the line.
    const int fd = ::open(target, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return 0;
    const bool written = write_line(fd, text, std::strlen(text), "\n");
    const bool closed = ::close(fd) == 0;
    return written && closed ? 0 : EOF;
#endif
}

const char *GetTimeStamp() {
    const std::time_t now = std::time(nullptr);
    const char *zone = std::getenv("TZ");
    if (made.valid && same_zone(zone)) {
        if (now == made.second) return timestamp;
        if (now > made.second && now / 60 == made.second / 60) {
            const int seconds = static_cast<int>(now % 60);
            timestamp[12] = static_cast<char>('0' + seconds / 10);
            timestamp[13] = static_cast<char>('0' + seconds % 10);
            made.second = now;
            return timestamp;
        }
    }
    // localtime rather than localtime_r: glibc's localtime_r reads the time
    // zone only once per process, localtime follows a changed TZ.
    std::tm local{};
    const std::tm *broken_down = std::localtime(&now);
    if (broken_down != nullptr) local = *broken_down;
    std::snprintf(timestamp, sizeof timestamp, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // Kept only for a zone whose seconds follow the clock's and a name that fits.
    made.valid = broken_down != nullptr && local.tm_sec == static_cast<int>(now % 60) && std::strlen(timestamp) == 14 &&
                 (zone == nullptr || std::strlen(zone) < sizeof made.zone);
    made.second = now;
    made.zone_set = zone != nullptr;
    if (made.valid && zone != nullptr) std::strcpy(made.zone, zone);
    return timestamp;
}

void log_event(const char *tag, const char *level, const char *format, ...) {
    if (!logging_on()) return;
    int head = std::snprintf(LOG_BUFFER, LOG_BUFFER_SIZE, "%s|%s|%s|", GetTimeStamp(), tag, level);
    if (head < 0 || static_cast<std::size_t>(head) >= LOG_BUFFER_SIZE) return;
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(LOG_BUFFER + head, LOG_BUFFER_SIZE - static_cast<std::size_t>(head), format, args);
    va_end(args);
    logger(config.log_file, LOG_BUFFER);
}

}  // namespace ziduve
