// Configuration record and "vezivevi.ini" reader.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <iniparser.h>

#include "utils/utils.h"

namespace ziduve {

LibConfig config;

namespace {

// iniparser keeps one callback for the whole process; ours goes in at the
// first read and is never replaced.
bool error_callback_installed = false;

// Copies at most size - 1 characters and always terminates.
template <std::size_t N>
void copy_text(char (&dest)[N], const char *src) {
    std::size_t length = 0;
    while (length + 1 < N && src[length] != '\0') ++length;
    std::memcpy(dest, src, length);
    dest[length] = '\0';
}

// The values of the keys that the library reads, gathered in one walk of
// the loaded dictionary with each entry matched once: by its section, then
// against the names of that section only. iniparser holds each key once,
// in lower case, as "section:key". Null where the file lacks the key or
// holds it as a section header without a value (such as
// [DEBUG:LOG_LEVEL]), which counts as a missing key.
struct FileValues {
    const char *log_enable = nullptr;
    const char *log_file = nullptr;
    const char *log_level = nullptr;
    const char *port = nullptr;
    const char *keep_open = nullptr;
    const char *timeouts[TIMEOUT_COUNT] = {};
};

// stored is in lower case; wanted in any case, as iniparser matches keys.
bool same_name(const char *stored, const char *wanted) {
    for (; *stored != '\0' && *wanted != '\0'; ++stored, ++wanted) {
        const char w = (*wanted >= 'A' && *wanted <= 'Z') ? static_cast<char>(*wanted - 'A' + 'a') : *wanted;
        if (*stored != w) return false;
    }
    return *stored == *wanted;
}

// The name behind "section:" when key lies in that section; null otherwise.
template <std::size_t N>
const char *in_section(const char *key, const char (&section)[N]) {
    return std::strncmp(key, section, N - 1) == 0 ? key + (N - 1) : nullptr;
}

FileValues gather(const dictionary *ini) {
    FileValues v;
    for (ssize_t i = 0; i < ini->size; ++i) {
        const char *key = ini->key[i];
        const char *value = ini->val[i];
        if (key == nullptr || value == nullptr) continue;
        if (const char *name = in_section(key, "timeout:")) {
            for (std::size_t t = 0; t < TIMEOUT_COUNT; ++t) {
                if (same_name(name, TIMEOUT_SETTINGS[t].command)) {
                    v.timeouts[t] = value;
                    break;
                }
            }
        } else if (const char *debug_name = in_section(key, "debug:")) {
            if (same_name(debug_name, "LOG_ENABLE")) v.log_enable = value;
            else if (same_name(debug_name, "LOG_FILE")) v.log_file = value;
            else if (same_name(debug_name, "LOG_LEVEL")) v.log_level = value;
        } else if (const char *device_name = in_section(key, "device:")) {
            if (same_name(device_name, "PORT")) v.port = value;
            else if (same_name(device_name, "KEEP_OPEN")) v.keep_open = value;
        }
    }
    return v;
}

// iniparser's boolean rule.
int read_boolean(const char *text, int fallback) {
    if (text == nullptr) return fallback;
    switch (text[0]) {
    case '1':
    case 'y':
    case 'Y':
    case 't':
    case 'T': return 1;
    case '0':
    case 'n':
    case 'N':
    case 'f':
    case 'F': return 0;
    default: return fallback;
    }
}

// iniparser's integer rule: strtol with base 0.
int read_integer(const char *text, int fallback) {
    return text == nullptr ? fallback : static_cast<int>(std::strtol(text, nullptr, 0));
}

const char *read_text(const char *text, const char *fallback) { return text != nullptr ? text : fallback; }

// ---- The re-read at every command ----------------------------------------
//
// Every command re-reads the file, which almost never changes: the result
// of the last read stands for a new one as long as the file is provably
// the same. It is the same when it is the same file (device and file
// number: a replacement by rename is another file), of the same size, and
// neither its content (modification time) nor its inode (change time: a
// chmod that would make the read fail) changed, in nanoseconds; and when
// the read did not happen within a timestamp step of its last change,
// since a file can change again within that step and keep its times (a
// "racy" read). Such a read is never kept, so the file is read again.

// The fields that a re-read sets, as one read of the file set them.
struct RereadValues {
    int32_t log_enable;
    int32_t log_level;
    char log_file[LOG_FILE_SIZE];
    int32_t timeouts[TIMEOUT_COUNT];
};

RereadValues reread_values(const FileValues &v) {
    RereadValues r;
    r.log_enable = read_boolean(v.log_enable, 0);
    copy_text(r.log_file, read_text(v.log_file, ""));
    r.log_level = read_integer(v.log_level, 1);
    for (std::size_t i = 0; i < TIMEOUT_COUNT; ++i) {
        const int32_t floor_seconds = TIMEOUT_SETTINGS[i].floor_seconds;
        const int seconds = read_integer(v.timeouts[i], floor_seconds);
        r.timeouts[i] = seconds >= floor_seconds ? seconds : floor_seconds;
    }
    return r;
}

void apply(const RereadValues &r) {
    config.log_enable = r.log_enable;
    copy_text(config.log_file, r.log_file);
    config.log_level = r.log_level;
    for (std::size_t i = 0; i < TIMEOUT_COUNT; ++i) config.*TIMEOUT_SETTINGS[i].field = r.timeouts[i];
}

// One version of a file: which file, its size, and the last change of its
// content and of its inode in nanoseconds since 1970.
struct FileStamp {
    uint64_t device = 0;
    uint64_t file = 0;
    uint64_t size = 0;
    int64_t modified = 0;
    int64_t changed = 0;
    bool operator==(const FileStamp &) const = default;
};

// The coarsest timestamp step of the usual file systems (FAT's two
// seconds), and a second for a kernel clock that lags the caller's or a
// file server whose clock runs behind.
constexpr int64_t TIMESTAMP_STEP_NS = 3'000'000'000;

#if defined(_WIN32)

// 100-nanosecond ticks since 1601 to nanoseconds since 1970.
int64_t unix_ns(int64_t ticks) { return (ticks - 116444736000000000LL) * 100; }

int64_t now_ns() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return unix_ns(static_cast<int64_t>(static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime));
}

// Opens path for reading as the reader does, and stamps it. False when it
// cannot be opened, or is no file on disk (never kept then).
bool stamp_file(const char *path, FileStamp *stamp) {
    const HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO times{};
    const bool stamped = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
                         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                         GetFileInformationByHandleEx(file, FileBasicInfo, &times, sizeof times);
    CloseHandle(file);
    if (!stamped) return false;
    stamp->device = info.dwVolumeSerialNumber;
    stamp->file = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    stamp->size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    stamp->modified = unix_ns(times.LastWriteTime.QuadPart);
    stamp->changed = unix_ns(times.ChangeTime.QuadPart);
    return true;
}

#else

int64_t unix_ns(const timespec &t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return unix_ns(now);
}

// Opens path for reading as the reader does (without waiting on a FIFO),
// and stamps it. False when it cannot be opened, or is no regular file
// (never kept then).
bool stamp_file(const char *path, FileStamp *stamp) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    const bool stamped = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!stamped) return false;
    stamp->device = static_cast<uint64_t>(st.st_dev);
    stamp->file = static_cast<uint64_t>(st.st_ino);
    stamp->size = static_cast<uint64_t>(st.st_size);
    stamp->modified = unix_ns(st.st_mtim);
    stamp->changed = unix_ns(st.st_ctim);
    return true;
}

#endif

constexpr std::size_t KEPT_PATH_SIZE = 256;

struct KeptRead {
    bool valid = false;
    char path[KEPT_PATH_SIZE] = {};
    FileStamp stamp;
    RereadValues values{};
};
KeptRead kept;

bool stands_for_a_read(const char *path, const FileStamp &stamp) {
    return kept.valid && kept.stamp == stamp && std::strcmp(kept.path, path) == 0;
}

// stamp was taken at or after read_started, before the file was read.
void keep(const char *path, const FileStamp &stamp, int64_t read_started, const RereadValues &values) {
    const int64_t settled = read_started - TIMESTAMP_STEP_NS;
    kept.valid = std::strlen(path) < KEPT_PATH_SIZE && stamp.modified < settled && stamp.changed < settled;
    if (!kept.valid) return;
    std::strcpy(kept.path, path);
    kept.stamp = stamp;
    kept.values = values;
}

}  // namespace

void set_default_conf() {
    config.log_enable = 0;
    copy_text(config.log_file, "stdout");
    copy_text(config.port, "AUTO");
    for (const TimeoutSetting &t : TIMEOUT_SETTINGS) config.*t.field = t.floor_seconds;
}

int32_t parse_ini_file(const char *path, int32_t reload) {
    if (!error_callback_installed) {
        iniparser_set_error_callback(default_error_callback);
        error_callback_installed = true;
    }
    FileStamp stamp;
    if (reload != 0 && stamp_file(path, &stamp) && stands_for_a_read(path, stamp)) {
        apply(kept.values);
        return 0;
    }

    // Stamped again after the clock, so that a change made after this
    // point shows in a later stamp.
    const int64_t read_started = now_ns();
    const bool stamped = stamp_file(path, &stamp);
    dictionary *ini = iniparser_load(path);
    kept.valid = false;
    if (ini == nullptr) return -1;

    const FileValues values = gather(ini);
    const RereadValues reread = reread_values(values);
    apply(reread);
    if (reload == 0) {
        copy_text(config.port, read_text(values.port, "AUTO"));
        config.keep_open = read_boolean(values.keep_open, 1);
    }
    if (reload == 0) log_ini_entries(ini);
    if (stamped) keep(path, stamp, read_started, reread);

    iniparser_freedict(ini);
    return 0;
}

int32_t reload_ini_file(const char *path) {
    if (config.ini_found != 1) return 0;
    return parse_ini_file(path, 1);
}

int default_error_callback(const char *format, ...) {
    FILE *file = std::fopen(INI_ERROR_FILE_NAME, "w");
    if (file == nullptr) return 0;
    std::va_list args;
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);
    std::fclose(file);
    return 0;
}

void log_ini_entries(const void *dictionary_ptr) {
    const auto *ini = static_cast<const dictionary *>(dictionary_ptr);
    if (ini == nullptr) return;
    for (ssize_t i = 0; i < ini->size; ++i) {
        // Free slots have no key; section headers have a key but no value.
        if (ini->key[i] == nullptr || ini->val[i] == nullptr) continue;
        log_event(TAG_LIB, LEVEL_INFO, "%s=[%s]", ini->key[i], ini->val[i]);
    }
}

}  // namespace ziduve
