// Configuration record and "vezivevi.ini" reader.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <iniparser.h>

#include "settings_table.h"
#include "utils/utils.h"

namespace ziduve {

LibConfig config;

namespace {

// iniparser keeps one callback for the whole process; ours goes in at the
// first read and is never replaced.
bool error_callback_installed = false;
// Counts the reader's messages, so that a read that reported one is never
// reused (a re-read must write the message again).
unsigned long errors_reported = 0;

// Copies at most dest.size() - 1 characters and always terminates.
void copy_text(std::span<char> dest, const char *src) {
    std::size_t length = 0;
    while (length + 1 < dest.size() && src[length] != '\0') ++length;
    std::memcpy(dest.data(), src, length);
    dest[length] = '\0';
}

// ---- The settings ------------------------------------------------------------
//
// The rows are settings_table.h's, shared with the tools; here each row is
// tied to its field of the record.

using settings::Kind;
using settings::Row;

static_assert(PORT_SIZE == settings::PORT_TEXT_MAX + 1 && LOG_FILE_SIZE == settings::LOG_FILE_MAX + 1);
static_assert(TIMEOUT_COUNT == command_list::COUNT);

int32_t &number_field(LibConfig &c, const Row &s) {
    switch (s.field) {
    case settings::Field::LogEnable: return c.log_enable;
    case settings::Field::LogLevel: return c.log_level;
    case settings::Field::KeepOpen: return c.keep_open;
    case settings::Field::Timeout: return c.timeouts[s.command];
    case settings::Field::LogFile:
    case settings::Field::Port: break;
    }
    return c.ini_found;  // not reached: a Text row has no number field
}

std::span<char> text_field(LibConfig &c, const Row &s) {
    if (s.field == settings::Field::Port) return c.port;
    return c.log_file;
}

// Every setting, in the table's order.
template <typename Visit>
void for_each_setting(Visit &&visit) {
    for (const Row &s : settings::SETTINGS) visit(s);
}

void set_field(const Row &s, const settings::Value &value) {
    if (s.kind == Kind::Text) copy_text(text_field(config, s), value.text);
    else number_field(config, s) = value.number;
}

// text: the file's value, null for a missing key.
void set_from_file(const Row &s, const char *text) {
    if (text == nullptr) return set_field(s, s.missing_key);
    if (s.kind == Kind::Text) copy_text(text_field(config, s), text);
    else number_field(config, s) = settings::library_value(s, text).number;
}

// The value of a setting in the loaded file, asked of iniparser by its
// "section:key" name (matched without case): null where the file lacks
// the key or holds it as a section header without a value (such as
// [DEBUG:LOG_LEVEL]), which counts as a missing key. Only iniparser's
// functions look into the dictionary: its layout differs between builds.
const char *file_value(const dictionary *ini, const Row &s) {
    char name[96];
    const int length = std::snprintf(name, sizeof name, "%s:%s", s.section, s.key);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof name) return nullptr;
    return iniparser_getstring(ini, name, nullptr);
}

// ---- The re-read at every command ----------------------------------------
//
// Every command re-reads the file, which almost never changes. The bytes
// of the last read are kept with the record that they gave; a re-read
// reads the file (a few KB) and, when its bytes are the kept ones, takes
// the kept record instead of parsing them again. Nothing but the bytes is
// trusted: times and sizes miss edits through a mapping, edits within a
// timestamp step and clocks that are set back. A read is kept only when
// the file held the same bytes before and after the parse and the reader
// reported nothing, so that the kept record is what those bytes give.

constexpr std::size_t KEPT_BYTES_SIZE = 32768;  // a larger file is parsed at every command
constexpr std::size_t KEPT_PATH_SIZE = 256;

// Reads path whole into bytes as the reader opens it (without waiting on
// a FIFO). The length, or -1 when the file cannot be opened or read or
// fills bytes.
std::ptrdiff_t read_whole(const char *path, char (&bytes)[KEPT_BYTES_SIZE]) {
#if defined(_WIN32)
    const HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    BY_HANDLE_FILE_INFORMATION info{};
    std::ptrdiff_t length = -1;
    if (GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        std::size_t have = 0;
        for (;;) {
            char spare;
            char *into = have < sizeof bytes ? bytes + have : &spare;
            const DWORD room = have < sizeof bytes ? static_cast<DWORD>(sizeof bytes - have) : 1;
            DWORD got = 0;
            if (!ReadFile(file, into, room, &got, nullptr)) break;
            if (got == 0) {
                length = static_cast<std::ptrdiff_t>(have);
                break;
            }
            if (into == &spare) break;
            have += got;
        }
    }
    CloseHandle(file);
    return length;
#else
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    // A file on disk gives less than asked for only at its end, so one
    // read takes a file smaller than the room whole. Anything else that
    // reads (a FIFO, a device) gives bytes too, which are compared the same
    // way; a directory fails.
    ssize_t got;
    do {
        got = ::read(fd, bytes, sizeof bytes);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    return got >= 0 && static_cast<std::size_t>(got) < sizeof bytes ? static_cast<std::ptrdiff_t>(got) : -1;
#endif
}

struct KeptRead {
    bool valid = false;
    char path[KEPT_PATH_SIZE] = {};
    std::size_t length = 0;
    char bytes[KEPT_BYTES_SIZE];
    LibConfig record;  // its fields read at every command hold what the bytes give
};
KeptRead kept;
char fresh[KEPT_BYTES_SIZE];  // the bytes of the current read

bool same_bytes(const char *path, std::ptrdiff_t length) {
    return kept.valid && length >= 0 && static_cast<std::size_t>(length) == kept.length &&
           std::memcmp(kept.bytes, fresh, kept.length) == 0 && std::strcmp(kept.path, path) == 0;
}

void take_kept_record() {
    for_each_setting([](const Row &s) {
        if (!s.at_every_command) return;
        if (s.kind == Kind::Text) copy_text(text_field(config, s), text_field(kept.record, s).data());
        else number_field(config, s) = number_field(kept.record, s);
    });
}

// read_before: what the file held before the parse that filled the record.
void keep(const char *path, std::ptrdiff_t read_before) {
    if (read_before < 0 || std::strlen(path) >= KEPT_PATH_SIZE) return;
    const std::ptrdiff_t read_after = read_whole(path, kept.bytes);
    if (read_after != read_before || std::memcmp(kept.bytes, fresh, static_cast<std::size_t>(read_after)) != 0) return;
    kept.valid = true;
    std::strcpy(kept.path, path);
    kept.length = static_cast<std::size_t>(read_after);
    kept.record = config;
}

}  // namespace

void set_default_conf() {
    for_each_setting([](const Row &s) {
        if (s.set_at_load) set_field(s, s.no_file);
    });
}

int32_t parse_ini_file(const char *path, int32_t reload) {
    if (!error_callback_installed) {
        iniparser_set_error_callback(default_error_callback);
        error_callback_installed = true;
    }
    const std::ptrdiff_t read_before = read_whole(path, fresh);
    if (reload != 0 && same_bytes(path, read_before)) {
        take_kept_record();
        return 0;
    }

    kept.valid = false;
    const unsigned long errors_before = errors_reported;
    dictionary *ini = iniparser_load(path);
    if (ini == nullptr) return -1;

    for_each_setting([&](const Row &s) {
        if (reload == 0 || s.at_every_command) set_from_file(s, file_value(ini, s));
    });
    if (reload == 0) log_ini_entries(ini);
    iniparser_freedict(ini);
    if (errors_reported == errors_before) keep(path, read_before);
    return 0;
}

int32_t reload_ini_file(const char *path) {
    if (config.ini_found != 1) return 0;
    return parse_ini_file(path, 1);
}

int default_error_callback(const char *format, ...) {
    ++errors_reported;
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
    // Section by section, in the order in which each first appears, its
    // keys in storage order; entries without a value (section headers)
    // are skipped. iniparser's functions walk the dictionary, whose layout
    // differs between builds.
    const int sections = iniparser_getnsec(ini);
    for (int s = 0; s < sections; ++s) {
        const char *section = iniparser_getsecname(ini, s);
        if (section == nullptr) continue;
        const int count = iniparser_getsecnkeys(ini, section);
        if (count <= 0) continue;
        auto *keys = static_cast<const char **>(std::calloc(static_cast<std::size_t>(count), sizeof(const char *)));
        if (keys == nullptr) continue;
        if (iniparser_getseckeys(ini, section, keys) != nullptr) {
            for (int k = 0; k < count; ++k) {
                if (keys[k] == nullptr) continue;
                const char *value = iniparser_getstring(ini, keys[k], nullptr);
                if (value != nullptr) log_event(TAG_LIB, LEVEL_INFO, "%s=[%s]", keys[k], value);
            }
        }
        std::free(keys);
    }
}

}  // namespace ziduve
