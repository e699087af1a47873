// Configuration, log writer, timestamps and the Base64 decoder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "command_list.h"

namespace ziduve {

inline constexpr const char *INI_FILE_NAME = "vezivevi.ini";
inline constexpr const char *INI_ERROR_FILE_NAME = "vezivevi.error";

inline constexpr std::size_t LOG_FILE_SIZE = 1024;  // with the terminator
inline constexpr std::size_t PORT_SIZE = 128;       // with the terminator
inline constexpr std::size_t TIMEOUT_COUNT = command_list::COUNT;

struct LibConfig {
    int32_t ini_found;
    int32_t log_enable;
    int32_t log_level;
    char log_file[LOG_FILE_SIZE];
    char port[PORT_SIZE];
    int32_t keep_open;
    // Each command's reply timeout in seconds, indexed by its place in
    // ZIDUVE_COMMAND_LIST (command_list::index_of).
    int32_t timeouts[TIMEOUT_COUNT];
};

extern LibConfig config;

// The record's fields are filled by the rows of settings_table.h.
void set_default_conf();
// 0 when the file was read and the record filled, -1 when nothing was read.
int32_t parse_ini_file(const char *path, int32_t reload);
// Re-reads path when a file was found at load; 0 otherwise.
int32_t reload_ini_file(const char *path);
// iniparser's error callback: writes the message into "vezivevi.error".
int default_error_callback(const char *format, ...);
// Logs every entry of an iniparser dictionary (dictionary *).
void log_ini_entries(const void *dictionary);

// ---- Log ---------------------------------------------------------------

inline constexpr std::size_t LOG_BUFFER_SIZE = 2097152;
extern char LOG_BUFFER[LOG_BUFFER_SIZE];

inline constexpr const char *TAG_LIB = "LIB";
inline constexpr const char *TAG_LIB_SAT = "LIB-SAT";
inline constexpr const char *TAG_SAT_LIB = "SAT-LIB";
inline constexpr const char *LEVEL_INFO = "info";
inline constexpr const char *LEVEL_ERRO = "erro";

// log_enable not 0, log_level above 0 and log_file not empty.
bool logging_on();

// Writes text to the target: "stdout"/"stderr" by their first six
// characters, else a file opened for appending with a line end added.
int32_t logger(const char *target, const char *text);

// Local time as 14 digits, in a static buffer overwritten by each call.
const char *GetTimeStamp();

// When logging is on: formats "timestamp|tag|level|" followed by the
// message into LOG_BUFFER and writes it with logger(config.log_file, ...).
void log_event(const char *tag, const char *level, const char *format, ...) __attribute__((format(printf, 3, 4)));

// ---- Base64 ------------------------------------------------------------

// The widest vectors that the decoder uses: the processor's best, at most
// the limit (for tests, which run every kind; the limit starts at Avx2).
enum class Base64Vectors { None, Ssse3, Avx2 };
Base64Vectors base64_vectors();
void limit_base64_vectors(Base64Vectors most);

int isbase64(char c);
int value(char c);
// Decodes input into output, NUL-terminated; returns the decoded byte count.
int32_t decode_base64(unsigned char *output, const char *input, int32_t count);
// The same with count = length, for a text whose length the caller knows
// (input[length] is its terminator), without measuring it again.
int32_t decode_base64_text(unsigned char *output, const char *input, std::size_t length);
// The same for a text terminated at input[room] or before it.
int32_t decode_base64_within(unsigned char *output, const char *input, std::size_t room);

// ---- Session numbers ---------------------------------------------------

// The numbers handed out most recently and the slot the next one goes into.
inline constexpr std::size_t SESSION_RING_SIZE = 100;
extern int32_t listanumeroSessao[SESSION_RING_SIZE];
extern int32_t ultimonumero;

// Draws a number in micros..999999 that is not in the ring (from the whole
// range below 1000000 when every one of those is taken) and records it.
int32_t next_session_number(int32_t micros);

}  // namespace ziduve
