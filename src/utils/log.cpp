// Log writer and timestamps.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "utils/utils.h"

namespace ziduve {

char LOG_BUFFER[LOG_BUFFER_SIZE];

namespace {
// 14 digits; room for any int so that formatting can never truncate.
char timestamp[64];
}  // namespace

bool logging_on() { return config.log_enable != 0 && config.log_level > 0 && config.log_file[0] != '\0'; }

int32_t logger(const char *target, const char *text) {
    if (std::strncmp(target, "stdout", 6) == 0) {
        const int r = std::fputs(text, stdout);
        std::fflush(stdout);
        return r;
    }
    if (std::strncmp(target, "stderr", 6) == 0) return std::fputs(text, stderr);
    FILE *file = std::fopen(target, "a+");
    if (file == nullptr) return 0;
    std::fprintf(file, "%s\n", text);
    return std::fclose(file);
}

const char *GetTimeStamp() {
    const std::time_t now = std::time(nullptr);
    // localtime rather than localtime_r: glibc's localtime_r reads the time
    // zone only once per process, localtime follows a changed TZ.
    std::tm local{};
    if (const std::tm *broken_down = std::localtime(&now)) local = *broken_down;
    std::snprintf(timestamp, sizeof timestamp, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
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
