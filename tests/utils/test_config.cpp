#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "libsat/test_hooks.h"
#include "test_files.h"
#include "utils/utils.h"

using namespace ziduve;

namespace {

// The load routine's order: built-in defaults, one read, ini_found from it.
void load_configuration() {
    // The defaults must be in place before the read, since a refused file leaves them standing.
    // ini_found comes from the read's result and decides whether a later reload_ini_file reads at
    // all.
    test_hooks::reset_state();
    set_default_conf();
    config.ini_found = parse_ini_file(INI_FILE_NAME, 0) == 0 ? 1 : 0;
}

// Starts over from the defaults at each call, so a loop can use it once per case without one
// case's settings reaching the next.
void load_with(const std::string &ini) {
    write_file(INI_FILE_NAME, ini);
    load_configuration();
}

std::vector<int32_t> all_timeouts() { return {std::begin(config.timeouts), std::end(config.timeouts)}; }

// A command's timeout, by its place in the list.
int32_t &timeout_of(command_list::CommandId command) { return config.timeouts[command_list::index_of(command)]; }
constexpr auto CONSULTAR_SAT = command_list::CommandId::ConsultarSAT;
constexpr auto ATIVAR_SAT = command_list::CommandId::AtivarSAT;

// In the order of the commands in ziduve.h.
const std::vector<int32_t> DEFAULT_TIMEOUTS = {1800, 25, 8, 20, 10, 3, 35, 20, 20, 1800, 1800, 40, 300, 300, 20, 300};

// The whole record as a test expects it.
struct Settings {
    const char *what;  // named in a failure
    int32_t ini_found, log_enable, log_level;
    const char *log_file, *port;
    int32_t keep_open;
    // In the order of all_timeouts().
    std::vector<int32_t> timeouts;
};

// Without a file, or with one that is refused: the load-time values.
const Settings BUILT_IN_DEFAULTS = {"the built-in defaults", 0, 0, 0, "stdout", "AUTO", 0, DEFAULT_TIMEOUTS};
// A file read without the keys: the values of the missing keys.
const Settings MISSING_KEY_DEFAULTS = {"the missing-key defaults", 1, 0, 1, "", "AUTO", 1, DEFAULT_TIMEOUTS};

// The checks are not fatal, so one run reports every field that differs, under the name in what.
void expect_settings(const Settings &want) {
    SCOPED_TRACE(want.what);
    EXPECT_EQ(config.ini_found, want.ini_found);
    EXPECT_EQ(config.log_enable, want.log_enable);
    EXPECT_EQ(config.log_level, want.log_level);
    EXPECT_STREQ(config.log_file, want.log_file);
    EXPECT_STREQ(config.port, want.port);
    EXPECT_EQ(config.keep_open, want.keep_open);
    EXPECT_EQ(all_timeouts(), want.timeouts);
}

// Log lines without their timestamp, which is checked for its 14 digits.
std::vector<std::string> log_lines_without_time(const std::string &name) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(name));
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(starts_with_timestamp(line)) << line;
        // Drops the 14 digits and the "|" behind them. A line without a timestamp is kept whole,
        // so that it still shows up when the caller compares the lists.
        lines.push_back(starts_with_timestamp(line) ? line.substr(15) : line);
    }
    return lines;
}

class ConfigTest : public ::testing::Test {
protected:
    // Constructed before the test body and destroyed after it, so every relative name in a test
    // lies in a directory of its own.
    ScratchDir dir;
};

TEST_F(ConfigTest, NoFileGivesBuiltInDefaultsAndTheCannotOpenMessage) {
    load_configuration();
    expect_settings(BUILT_IN_DEFAULTS);
    EXPECT_FALSE(logging_on());
    EXPECT_EQ(read_file(INI_ERROR_FILE_NAME), "iniparser: cannot open vezivevi.ini\n");
}

// A readable file without known keys counts as found. The record then differs from the built-in
// defaults in four fields: ini_found, log_level and keep_open are 1 instead of 0, and log_file is
// empty instead of "stdout".
TEST_F(ConfigTest, FileLackingTheKeysGivesMissingKeyDefaults) {
    load_with("[OTHER]\nunused = 1\n");
    expect_settings(MISSING_KEY_DEFAULTS);
    EXPECT_FALSE(logging_on());
    EXPECT_FALSE(file_exists(INI_ERROR_FILE_NAME));
}

TEST_F(ConfigTest, EveryTimeoutKeyReachesItsOwnField) {
    // Each value is its default plus its position, so a swapped key shows.
    std::string ini = "[TIMEOUT]\n";
    const char *keys[] = {"AtivarSAT",
                          "EnviarDadosVenda",
                          "CancelarUltimaVenda",
                          "TesteFimAFim",
                          "ConsultarStatusOperacional",
                          "ConsultarSAT",
                          "ConfigurarInterfaceDeRede",
                          "ConsultarNumeroSessao",
                          "ConsultarUltimaSessaoFiscal",
                          "AssociarAssinatura",
                          "AtualizarSoftwareSAT",
                          "ExtrairLogs",
                          "BloquearSAT",
                          "DesbloquearSAT",
                          "TrocarCodigoDeAtivacao",
                          "ComunicarCertificadoICPBRASIL"};
    std::vector<int32_t> expected;
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        expected.push_back(DEFAULT_TIMEOUTS[i] + static_cast<int32_t>(i) + 1);
        ini += std::string(keys[i]) + " = " + std::to_string(expected.back()) + "\n";
    }
    load_with(ini);
    EXPECT_EQ(all_timeouts(), expected);
}

TEST_F(ConfigTest, TimeoutValuesAreReadAsIntegersAndRaisedToTheirFloor) {
    struct Case {
        const char *line;
        command_list::CommandId command;
        int32_t expected;
    };
    const Case cases[] = {
        {"ConsultarSAT = 1", CONSULTAR_SAT, 3},
        {"ConsultarSAT = 0x3C", CONSULTAR_SAT, 60},
        {"ConsultarSAT = 010", CONSULTAR_SAT, 8},
        {"ConsultarSAT = abc", CONSULTAR_SAT, 3},
        {"ConsultarSAT = -5", CONSULTAR_SAT, 3},
        {"ConsultarSAT = 30s", CONSULTAR_SAT, 30},
        {"ConsultarSAT =", CONSULTAR_SAT, 3},
        {"AtivarSAT = 100000", ATIVAR_SAT, 100000},
        {"AtivarSAT = 1799", ATIVAR_SAT, 1800},
        // Beyond 32 bits: held at the end of the range, never wrapped.
        {"AtivarSAT = 4294967296", ATIVAR_SAT, INT32_MAX},
        {"AtivarSAT = 99999999999999999999", ATIVAR_SAT, INT32_MAX},
        {"AtivarSAT = -4294967296", ATIVAR_SAT, 1800},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        load_with(std::string("[TIMEOUT]\n") + c.line + "\n");
        EXPECT_EQ(timeout_of(c.command), c.expected);
    }
}

TEST_F(ConfigTest, BooleansTakeTheirFirstCharacterOrTheDefault) {
    struct Case {
        const char *value;
        int32_t log_enable;  // default 0
        int32_t keep_open;   // default 1
    };
    // One value is given to two keys with opposite defaults, which tells a recognised value from a
    // fallback. A recognised one gives both keys the same result, such as 1 and 1 for "yes"; an
    // unrecognised one gives 0 and 1. That is why "on" leaves logging disabled and the port kept
    // open: its first character is neither a yes nor a no.
    const Case cases[] = {
        {"1", 1, 1},     {"yes", 1, 1}, {"True", 1, 1}, {"t", 1, 1}, {"0", 0, 0}, {"no", 0, 0},
        {"False", 0, 0}, {"on", 0, 1},  {"off", 0, 1},  {"", 0, 1},  {"2", 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("value '") + c.value + "'");
        load_with(std::string("[DEBUG]\nLOG_ENABLE = ") + c.value + "\n[DEVICE]\nKEEP_OPEN = " + c.value + "\n");
        EXPECT_EQ(config.log_enable, c.log_enable);
        EXPECT_EQ(config.keep_open, c.keep_open);
    }
}

TEST_F(ConfigTest, SectionNamedLikeAKeyCountsAsAMissingKey) {
    // Such a header is held under the key itself, with no value.
    load_with(
        "[DEBUG:LOG_ENABLE]\n[debug:log_file]\n[DEBUG:LOG_LEVEL]\n"
        "[DEVICE:PORT]\n[DEVICE:KEEP_OPEN]\n[TIMEOUT:ConsultarSAT]\n");
    // ini_found is 1 in these settings: the headers are valid syntax, and the file is not refused
    // for them.
    expect_settings(MISSING_KEY_DEFAULTS);
}

// A value that is present but not numeric reads as 0, not as the missing-key default of 1. Enable
// switch and file name are both set here, so the level alone is what turns logging off.
TEST_F(ConfigTest, LogLevelThatIsNoNumberSwitchesLoggingOff) {
    load_with("[DEBUG]\nLOG_ENABLE = 1\nLOG_LEVEL = high\nLOG_FILE = sat.log\n");
    EXPECT_EQ(config.log_level, 0);
    EXPECT_FALSE(logging_on());
}

TEST_F(ConfigTest, NamesMatchWithoutCaseWhileValuesKeepTheirCase) {
    load_with(
        "[debug]\nlog_enable = yes\nLog_Level = 2\nlog_file = Sat.LOG\n"
        "[device]\nport = auto\nkeep_open = 0\n"
        "[timeout]\nconsultarsat = 12\n");
    EXPECT_EQ(config.log_enable, 1);
    EXPECT_EQ(config.log_level, 2);
    EXPECT_STREQ(config.log_file, "Sat.LOG");
    EXPECT_STREQ(config.port, "auto");
    EXPECT_EQ(config.keep_open, 0);
    EXPECT_EQ(timeout_of(CONSULTAR_SAT), 12);
}

TEST_F(ConfigTest, IniSyntaxOfValues) {
    load_with(
        "; comment\n"
        "  # another comment\n"
        "\n"
        "[DEVICE]\n"
        "PORT = \"COM 7\"   \n"
        "[DEBUG]\n"
        "LOG_FILE = sat.log ; the log\n"
        "LOG_LEVEL = 2\n"
        "LOG_LEVEL = 5\n"
        "[TIMEOUT]\n"
        "ExtrairLogs = 4\\\n"
        "5\n");
    EXPECT_STREQ(config.port, "COM 7");
    EXPECT_STREQ(config.log_file, "sat.log");
    EXPECT_EQ(config.log_level, 5);
    EXPECT_EQ(timeout_of(command_list::CommandId::ExtrairLogs), 45);
}

// LOG_ENABLE = 1 stands ahead of the bad line and must still have no effect: entries are not
// applied until the whole file has been parsed. The 5 in the message counts the empty line as
// well.
TEST_F(ConfigTest, SyntaxErrorRejectsTheWholeFile) {
    load_with("[DEBUG]\nLOG_ENABLE = 1\n\n[DEVICE]\nPORT COM3\nKEEP_OPEN = 1\n");
    expect_settings(BUILT_IN_DEFAULTS);
    EXPECT_EQ(read_file(INI_ERROR_FILE_NAME), "iniparser: syntax error in vezivevi.ini (5):\n-> PORT COM3\n");

    // The error file is emptied for each message: only the last one stays.
    std::filesystem::remove(INI_FILE_NAME);
    EXPECT_EQ(parse_ini_file(INI_FILE_NAME, 0), -1);
    EXPECT_EQ(read_file(INI_ERROR_FILE_NAME), "iniparser: cannot open vezivevi.ini\n");
}

// A directory under the error file's name makes creating that file fail. The parse still returns
// -1 for the absent INI file, and the directory stays as it was.
TEST_F(ConfigTest, ErrorFileThatCannotBeCreatedDropsTheMessage) {
    std::filesystem::create_directory(INI_ERROR_FILE_NAME);
    EXPECT_EQ(parse_ini_file(INI_FILE_NAME, 0), -1);
    EXPECT_TRUE(std::filesystem::is_empty(INI_ERROR_FILE_NAME));
}

TEST_F(ConfigTest, LineLongerThan1022CharactersRejectsTheFile) {
    // The "#" and 1021 letters make exactly 1022 characters, the longest line that is accepted;
    // the second load adds one x.
    const std::string longest_comment = "#" + std::string(1021, 'x');
    load_with("[DEBUG]\n" + longest_comment + "\nLOG_LEVEL = 4\n");
    EXPECT_EQ(config.ini_found, 1);
    EXPECT_EQ(config.log_level, 4);

    load_with("[DEBUG]\n" + longest_comment + "x\nLOG_LEVEL = 4\n");
    EXPECT_EQ(config.ini_found, 0);
    // The key after the long line, and the section before it, are lost with the rest of the file:
    // 0 is the built-in level, not the missing-key default of 1.
    EXPECT_EQ(config.log_level, 0);
    EXPECT_EQ(read_file(INI_ERROR_FILE_NAME), "iniparser: input line too long in vezivevi.ini (2)\n");
}

TEST_F(ConfigTest, LongTextValuesAreCutAndTerminated) {
    const std::string long_port(300, 'P');
    // The reader's line limit keeps LOG_FILE below its 1023 characters; the
    // longest value it can pass must arrive whole.
    const std::string long_log_file(1000, 'L');
    // "LOG_FILE = " and the value make a line of 1011 characters, inside the reader's limit of
    // 1022.
    load_with("[DEVICE]\nPORT = " + long_port + "\n[DEBUG]\nLOG_FILE = " + long_log_file + "\n");
    // The port keeps its first 127 characters and its terminator; a longer name is cut without
    // refusing the file.
    EXPECT_EQ(std::string(config.port), long_port.substr(0, 127));
    EXPECT_EQ(std::string(config.log_file), long_log_file);
}

TEST_F(ConfigTest, RereadChangesLogAndTimeoutsButNeverPortOrKeepOpen) {
    load_with(
        "[DEBUG]\nLOG_ENABLE = 1\nLOG_LEVEL = 2\nLOG_FILE = first.log\n"
        "[DEVICE]\nPORT = COM3\nKEEP_OPEN = 0\n"
        "[TIMEOUT]\nConsultarSAT = 10\nExtrairLogs = 90\n");
    ASSERT_EQ(config.ini_found, 1);
    ASSERT_TRUE(file_exists("first.log"));

    write_file(INI_FILE_NAME,
               "[DEBUG]\nLOG_ENABLE = yes\nLOG_FILE = second.log\n"
               "[DEVICE]\nPORT = COM9\nKEEP_OPEN = 1\n"
               "[TIMEOUT]\nConsultarSAT = 50\n");
    EXPECT_EQ(reload_ini_file(INI_FILE_NAME), 0);
    EXPECT_EQ(config.log_enable, 1);
    EXPECT_EQ(config.log_level, 1);  // key removed: its missing-key default
    EXPECT_STREQ(config.log_file, "second.log");
    EXPECT_EQ(timeout_of(CONSULTAR_SAT), 50);
    EXPECT_EQ(timeout_of(command_list::CommandId::ExtrairLogs), 40);
    EXPECT_STREQ(config.port, "COM3");
    EXPECT_EQ(config.keep_open, 0);
    EXPECT_EQ(config.ini_found, 1);
    EXPECT_FALSE(file_exists("second.log")) << "a re-read must not dump the entries";

    // A re-read that fails leaves the record as it was.
    write_file(INI_FILE_NAME, "[DEBUG]\nLOG_ENABLE = 0\nbroken line\n");
    EXPECT_EQ(reload_ini_file(INI_FILE_NAME), -1);
    EXPECT_EQ(config.log_enable, 1);
    EXPECT_STREQ(config.log_file, "second.log");
    EXPECT_EQ(timeout_of(CONSULTAR_SAT), 50);
    EXPECT_EQ(read_file(INI_ERROR_FILE_NAME), "iniparser: syntax error in vezivevi.ini (3):\n-> broken line\n");
}

TEST_F(ConfigTest, NoRereadWhenNoFileWasFoundAtLoad) {
    load_configuration();
    ASSERT_EQ(config.ini_found, 0);
    // The failed load wrote this file. With it gone, its absence at the end shows that the re-read
    // did not even try to parse.
    std::filesystem::remove(INI_ERROR_FILE_NAME);

    write_file(INI_FILE_NAME, "[DEBUG]\nLOG_ENABLE = 1\nLOG_FILE = late.log\n");
    // Returns 0 although nothing is read: with ini_found at 0 a re-read counts as done, and a file
    // that appears later goes unnoticed until the next load.
    EXPECT_EQ(reload_ini_file(INI_FILE_NAME), 0);
    EXPECT_EQ(config.log_enable, 0);
    EXPECT_STREQ(config.log_file, "stdout");
    EXPECT_FALSE(file_exists(INI_ERROR_FILE_NAME));
}

// PORT is given twice and listed once, at its first place with its last value, COM4. An empty
// value shows as [], and the section without keys adds no line. Names appear in lower case, while
// values stay as the file has them: 0x10 is not turned into 16.
TEST_F(ConfigTest, LoadDumpsEveryEntryInFileOrder) {
    load_with(
        "[DEBUG]\n"
        "LOG_ENABLE = 1\n"
        "LOG_FILE = dump.log\n"
        "Comment =\n"
        "[Lonely]\n"
        "[DEVICE]\n"
        "PORT = COM3\n"
        "Vendor = \"Some Value\"\n"
        "PORT = COM4\n"
        "[TIMEOUT]\n"
        "ConsultarSAT = 0x10\n");
    EXPECT_STREQ(config.port, "COM4");
    EXPECT_EQ(log_lines_without_time("dump.log"), (std::vector<std::string>{
                                                      "LIB|info|debug:log_enable=[1]",
                                                      "LIB|info|debug:log_file=[dump.log]",
                                                      "LIB|info|debug:comment=[]",
                                                      "LIB|info|device:port=[COM4]",
                                                      "LIB|info|device:vendor=[Some Value]",
                                                      "LIB|info|timeout:consultarsat=[0x10]",
                                                  }));
}

// The dump asks iniparser for each section's entries: a section given twice
// is listed whole where it first appears, and keys ahead of every section
// (which the library never reads) are not listed.
TEST_F(ConfigTest, DumpListsEntriesSectionBySection) {
    load_with(
        "ahead = 1\n"
        "[DEBUG]\nLOG_ENABLE = 1\nLOG_FILE = dump.log\n"
        "[DEVICE]\nPORT = COM3\n"
        "[DEBUG]\nLOG_LEVEL = 2\n");
    // Keys of the second [DEBUG] block count for the settings as well, as if both blocks were one.
    EXPECT_EQ(config.log_level, 2);
    EXPECT_EQ(log_lines_without_time("dump.log"), (std::vector<std::string>{
                                                      "LIB|info|debug:log_enable=[1]",
                                                      "LIB|info|debug:log_file=[dump.log]",
                                                      "LIB|info|debug:log_level=[2]",
                                                      "LIB|info|device:port=[COM3]",
                                                  }));
}

// Either gap is enough to keep logging off although LOG_ENABLE is 1: a level of 0 with a file
// named, or no LOG_FILE, whose missing-key default is an empty name.
TEST_F(ConfigTest, DumpFollowsTheLoggingSwitch) {
    load_with("[DEBUG]\nLOG_ENABLE = 1\nLOG_LEVEL = 0\nLOG_FILE = dump.log\n");
    EXPECT_FALSE(file_exists("dump.log"));
    load_with("[DEBUG]\nLOG_ENABLE = 1\n");
    EXPECT_FALSE(logging_on());
}

// ---- Re-reads of a file that was read before -------------------------------

void set_times(const char *name, timespec when) {
    // The first entry is the access time, the second the modification time. The inode's change
    // time cannot be set this way; the call itself moves it to the present.
    const timespec times[2] = {when, when};
    ASSERT_EQ(utimensat(AT_FDCWD, name, times, 0), 0);
}

timespec seconds_ago(long seconds) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The nanoseconds are dropped, so calls within the same second give equal times.
    return timespec{now.tv_sec - seconds, 0};
}

// A file that settled long before it was read: a re-read may reuse that
// read as long as the file is unchanged. Every change below keeps the size,
// and most keep the modification time too, as a file system with coarse
// timestamps would.
TEST_F(ConfigTest, RereadGivesWhatReadingTheFileGivesAfterEveryKindOfChange) {
    const std::string first = "[DEBUG]\nLOG_LEVEL = 3\n[TIMEOUT]\nConsultarSAT = 11\n";
    const std::string second = "[DEBUG]\nLOG_LEVEL = 4\n[TIMEOUT]\nConsultarSAT = 22\n";
    const timespec long_ago = seconds_ago(3600);
    struct Case {
        const char *change;
        void (*apply)(const std::string &next, timespec old);
        int32_t result;
        int32_t timeout;
        int32_t level;
        const char *error_file;  // null: not written
    };
    const Case cases[] = {
        {"nothing", [](const std::string &, timespec) {}, 0, 11, 3, nullptr},
        {"touched", [](const std::string &, timespec) { set_times(INI_FILE_NAME, seconds_ago(0)); }, 0, 11, 3, nullptr},
        {"rewritten in place, its times put back",
         [](const std::string &next, timespec old) {
             write_file(INI_FILE_NAME, next);
             set_times(INI_FILE_NAME, old);
         },
         0, 22, 4, nullptr},
        {"replaced by rename with a file of the same times",
         [](const std::string &next, timespec old) {
             write_file("next.ini", next);
             set_times("next.ini", old);
             ASSERT_EQ(std::rename("next.ini", INI_FILE_NAME), 0);
         },
         0, 22, 4, nullptr},
        {"rewritten twice within one second",
         [](const std::string &next, timespec) {
             const timespec now = seconds_ago(0);
             write_file(INI_FILE_NAME, "[DEBUG]\nLOG_LEVEL = 5\n[TIMEOUT]\nConsultarSAT = 55\n");
             set_times(INI_FILE_NAME, now);
             ASSERT_EQ(reload_ini_file(INI_FILE_NAME), 0);
             ASSERT_EQ(timeout_of(CONSULTAR_SAT), 55);
             write_file(INI_FILE_NAME, next);
             set_times(INI_FILE_NAME, now);
         },
         0, 22, 4, nullptr},
        {"removed", [](const std::string &, timespec) { std::remove(INI_FILE_NAME); }, -1, 11, 3,
         "iniparser: cannot open vezivevi.ini\n"},
        {"broken, its times put back",
         [](const std::string &, timespec old) {
             write_file(INI_FILE_NAME, "[DEBUG]\nLOG_LEVEL = 4\n[TIMEOUT]\nConsultarSAT 22\n");
             set_times(INI_FILE_NAME, old);
         },
         -1, 11, 3, "iniparser: syntax error in vezivevi.ini (4):\n-> ConsultarSAT 22\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.change);
        write_file(INI_FILE_NAME, first);
        set_times(INI_FILE_NAME, long_ago);
        load_configuration();
        ASSERT_EQ(reload_ini_file(INI_FILE_NAME), 0);
        ASSERT_EQ(timeout_of(CONSULTAR_SAT), 11);
        std::remove(INI_ERROR_FILE_NAME);

        c.apply(second, long_ago);
        // Twice: a failing read must fail at every command, a new content
        // stay read.
        for (int command = 0; command < 2; ++command) {
            EXPECT_EQ(reload_ini_file(INI_FILE_NAME), c.result);
            EXPECT_EQ(timeout_of(CONSULTAR_SAT), c.timeout);
            EXPECT_EQ(config.log_level, c.level);
            if (c.error_file == nullptr) {
                EXPECT_FALSE(file_exists(INI_ERROR_FILE_NAME));
            } else {
                EXPECT_EQ(read_file(INI_ERROR_FILE_NAME), c.error_file);
                std::remove(INI_ERROR_FILE_NAME);
            }
        }
    }
}

// Permissions change the inode's change time, not the modification time.
TEST_F(ConfigTest, RereadOfAFileMadeUnreadableFailsAsReadingIt) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads the file whatever its permissions";
    write_file(INI_FILE_NAME, "[TIMEOUT]\nConsultarSAT = 11\n");
    set_times(INI_FILE_NAME, seconds_ago(3600));
    load_configuration();
    ASSERT_EQ(reload_ini_file(INI_FILE_NAME), 0);

    ASSERT_EQ(chmod(INI_FILE_NAME, 0), 0);
    EXPECT_EQ(reload_ini_file(INI_FILE_NAME), -1);
    EXPECT_EQ(read_file(INI_ERROR_FILE_NAME), "iniparser: cannot open vezivevi.ini\n");
    EXPECT_EQ(timeout_of(CONSULTAR_SAT), 11);

    ASSERT_EQ(chmod(INI_FILE_NAME, 0644), 0);
    std::remove(INI_ERROR_FILE_NAME);
    EXPECT_EQ(reload_ini_file(INI_FILE_NAME), 0);
    EXPECT_EQ(timeout_of(CONSULTAR_SAT), 11);
    EXPECT_FALSE(file_exists(INI_ERROR_FILE_NAME));
}

// ---- Edits that leave the file's times and size as they were ----------------

// The file's modification and change times, as the file system keeps them.
std::pair<timespec, timespec> file_times(const char *name) {
    struct stat st {};
    // A fatal check is not possible in a function that returns a value. If stat fails, the zeroed
    // structure is returned and the test is marked as failed.
    EXPECT_EQ(::stat(name, &st), 0);
    return {st.st_mtim, st.st_ctim};
}

bool same_time(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Returns once the wall clock has just passed a whole second, so that the
// steps that follow share its second.
void wait_for_a_new_second() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const timespec next{now.tv_sec + 1, 0};
    // Sleeps until a fixed point in time, so a signal only restarts the wait for the same second:
    // called at 100.7 it returns just after 101.0, however often it is interrupted.
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &next, nullptr) == EINTR) {}
}

// A small ext2 image with one-second timestamps (128-byte inodes), mounted
// in a mount namespace of this test process alone and made the current
// directory; the scratch directory holds the image and the mount point.
class CoarseTimestamps : public ConfigTest {
protected:
    void SetUp() override {
        mount_point_ = dir.file("grosso");
        const std::string image = dir.file("grosso.img");
        ASSERT_EQ(::mkdir(mount_point_.c_str(), 0755), 0);
        // A new mount namespace can still pass mounts on to the one it was copied from. Making the
        // whole tree private stops that, and it must happen before the image is mounted. Where the
        // process may not do this, the test is skipped.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
        // 128-byte inodes have no room for the finer part of a timestamp, which is what limits the
        // times to whole seconds. The mount depends on mkfs.ext2 having succeeded, and all output
        // is discarded since a failure only skips the test.
        const std::string make = "mkfs.ext2 -q -F -I 128 " + image + " 512 >/dev/null 2>&1 && mount -o loop " + image +
                                 " " + mount_point_ + " >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) GTEST_SKIP() << "cannot make and loop-mount an ext2 image here";
        // Set only once the mount exists. TearDown also runs after a skip in SetUp and uses this
        // to decide whether there is something to unmount.
        mounted_ = true;
        std::filesystem::current_path(mount_point_);
    }
    void TearDown() override {
        // Leaves the mounted directory before it is detached. The unmount must come before the
        // fixture's dir is destroyed, since that removes the mount point along with everything in
        // the scratch directory.
        std::filesystem::current_path(dir.path());
        if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
    }

private:
    std::string mount_point_;
    bool mounted_ = false;
};

// Within one second such a file system keeps the times of a file through
// a rewrite of the same size, and through a change of its times too.
TEST_F(CoarseTimestamps, SameSizeEditWithinASecondIsSeenByTheNextRead) {
    struct Case {
        const char *edit;
        // When true, the file also gets an hour-old modification time that is restored after the
        // edit, so that only the change time could hint at a recent write.
        bool put_modification_time_back;
    };
    const Case cases[] = {{"rewritten", false}, {"rewritten, its modification time put back", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.edit);
        // A few tries: the steps must fall within one second of the clock.
        bool within_one_second = false;
        // A try in which the clock reached the next second proves nothing and is repeated from the
        // start, with a new file and a new load.
        for (int attempt = 0; attempt < 5 && !within_one_second; ++attempt) {
            wait_for_a_new_second();
            write_file(INI_FILE_NAME, "[DEBUG]\nLOG_LEVEL = 3\n");
            if (c.put_modification_time_back) set_times(INI_FILE_NAME, seconds_ago(3600));
            // Taken before the load, to be compared with the times after the edit: the library
            // then sees the same times at each of its reads.
            const auto before = file_times(INI_FILE_NAME);
            load_configuration();
            ASSERT_EQ(reload_ini_file(INI_FILE_NAME), 0);
            ASSERT_EQ(config.log_level, 3);

            write_file(INI_FILE_NAME, "[DEBUG]\nLOG_LEVEL = 4\n");
            if (c.put_modification_time_back) set_times(INI_FILE_NAME, before.first);
            const auto after = file_times(INI_FILE_NAME);
            // Both times must have survived the edit. If either moved, the library could notice
            // the change by it, and the try is dropped before anything is checked.
            within_one_second = same_time(before.first, after.first) && same_time(before.second, after.second);
            if (!within_one_second) continue;
            EXPECT_EQ(reload_ini_file(INI_FILE_NAME), 0);
            EXPECT_EQ(config.log_level, 4);
        }
        // Without this check, five failed tries would let the test pass with nothing compared.
        EXPECT_TRUE(within_one_second) << "no try kept the file's times through the edit";
    }
}

// A store through a shared mapping that is already writable changes the
// content without touching the file's times.
TEST_F(ConfigTest, EditThroughASharedMappingIsSeenByTheNextRead) {
    const std::string text = "[DEBUG]\nLOG_LEVEL = 3\n[TIMEOUT]\nConsultarSAT = 11\n";
    write_file(INI_FILE_NAME, text);
    const int fd = ::open(INI_FILE_NAME, O_RDWR);
    ASSERT_GE(fd, 0);
    void *mapped = ::mmap(nullptr, text.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    char *bytes = static_cast<char *>(mapped);
    bytes[0] = '[';  // the page is writable from here on
    set_times(INI_FILE_NAME, seconds_ago(3600));
    // Until the file's times are older than any timestamp step, so that
    // only its bytes can tell the edit.
    const timespec settled{file_times(INI_FILE_NAME).second.tv_sec + 4, 0};
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &settled, nullptr) == EINTR) {}

    load_configuration();
    ASSERT_EQ(reload_ini_file(INI_FILE_NAME), 0);
    ASSERT_EQ(config.log_level, 3);
    bytes[text.find('3')] = '4';
    bytes[text.find("11")] = '2';
    EXPECT_EQ(reload_ini_file(INI_FILE_NAME), 0);
    EXPECT_EQ(config.log_level, 4);
    EXPECT_EQ(timeout_of(CONSULTAR_SAT), 21);
    ::munmap(mapped, text.size());
}

}  // namespace
