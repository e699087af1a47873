// The configuration reader on any file. The input is written as the file,
// followed by a [DEBUG] section that switches logging on into a file of the
// same directory, so that the entry dump runs at the read at load. The file
// is read as at load (reload 0) and as at a command's start (reload 1), and
// the record must hold its invariants after each read. The target changes
// into a directory of its own at its first run: corpus and artifact paths
// given to it must be absolute.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "settings_table.h"
#include "utils/utils.h"

using namespace ziduve;

namespace {

constexpr const char *LOG_NAME = "fuzz.log";
// A comment line first: a last line that ends in backslashes is joined with
// the lines behind it, one backslash given up for each (empty lines
// included), and the comment's ";" is what ends that chain, so that the
// section header stays a line of its own.
constexpr const char *LOGGING_ON = "\n;\n[DEBUG]\nLOG_ENABLE = 1\nLOG_LEVEL = 2\nLOG_FILE = fuzz.log\n";

// The scratch folder made the current directory, once for the process; the
// library opens its error file by bare name there.
void enter_scratch_dir() {
    static const bool entered = ::chdir(fuzz::scratch_folder().c_str()) == 0;
    if (!entered) std::abort();
}

void write_file(const char *name, const uint8_t *data, std::size_t size, const char *tail) {
    FILE *file = std::fopen(name, "wb");
    if (file == nullptr) std::abort();
    if (size && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fputs(tail, file);
    std::fclose(file);
}

void check_record() {
    FUZZ_CHECK(fuzz::terminated_within(config.log_file, sizeof config.log_file));
    FUZZ_CHECK(fuzz::terminated_within(config.port, sizeof config.port));
    for (const settings::Row &row : settings::SETTINGS)
        if (row.field == settings::Field::Timeout) FUZZ_CHECK(config.timeouts[row.command] >= row.floor);
}

// The state of the record when the library has been loaded and its built-in
// defaults applied.
void load_time_record() {
    std::memset(&config, 0, sizeof config);
    set_default_conf();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    enter_scratch_dir();
    write_file(INI_FILE_NAME, data, size, LOGGING_ON);
    std::remove(LOG_NAME);

    load_time_record();
    LibConfig before = config;
    const int32_t at_load = parse_ini_file(INI_FILE_NAME, 0);
    check_record();
    if (at_load != 0) {
        FUZZ_CHECK(at_load == -1);
        FUZZ_CHECK(std::memcmp(&before, &config, sizeof config) == 0);
        return 0;
    }
    // The section written last decides the log settings, and the dump ran.
    FUZZ_CHECK(config.log_enable == 1 && config.log_level == 2 && std::strcmp(config.log_file, LOG_NAME) == 0);
    FUZZ_CHECK(access(LOG_NAME, F_OK) == 0);

    before = config;
    const int32_t again = parse_ini_file(INI_FILE_NAME, 1);
    check_record();
    FUZZ_CHECK(again == 0);
    // A re-read reads the same values and never touches the port settings.
    FUZZ_CHECK(std::memcmp(&before, &config, sizeof config) == 0);
    return 0;
}
