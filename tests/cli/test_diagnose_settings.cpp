// The diagnosis's reading of vezivevi.ini against the library's own record
// from the same file: for every bed, what the diagnosis says the library
// uses is what the library's reader put in its record.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "diagnose_settings.h"
#include "libsat/test_hooks.h"
#include "scratch_dir.h"
#include "utils/utils.h"

namespace ziduve::test {
namespace {

// The library's load: the built-in defaults, then one read.
void load_as_the_library_does() {
    test_hooks::reset_state();
    set_default_conf();
    config.ini_found = parse_ini_file(INI_FILE_NAME, 0) == 0 ? 1 : 0;
}

TEST(DiagnosisReading, SaysWhatTheLibraryHoldsInEveryBed) {
    ScratchDir dir;  // the current directory while it lives
    const std::vector<std::string> beds = {
        "",  // no file
        "[OTHER]\nunused = 1\n",
        "[DEVICE]\nPROT = /dev/ttyACM0\n",
        "[DEVCE]\nPORT = /dev/ttyACM0\nKEEP_OPEN = 0\n",
        "[DEBUG]\nLOG_ENABLED = 1\nLOG_LEVEL = 2\nLOG_FILE = sat.log\n",
        "[TIMEOUT]\nConsultaSAT = 5\nConsultarSAT = 2\nAtivarSAT = 4294967296\nExtrairLogs = -4294967296\n",
        "[TIMEOUT]\nEnviarDadosVenda = 30s\nBloquearSAT = abc\nDesbloquearSAT = 0x200\nTesteFimAFim = 010\n",
        "[DEVICE]\nKEEP_OPEN = sim\n[DEBUG]\nLOG_ENABLE = off\nLOG_LEVEL = high\n",
        "[DEVICE]\nKEEP_OPEN =\n[DEBUG]\nLOG_ENABLE = yes\n",
        "[debug]\nlog_enable = True\nlog_file = \"Sat.LOG\"\n[device]\nport = auto\nkeep_open = No\n",
        "[DEBUG:LOG_LEVEL]\n[DEVICE:KEEP_OPEN]\n[TIMEOUT:ConsultarSAT]\n",
        "[DEVICE]\nPORT = /dev/serial/by-id/usb-SAT_0001-if00\n",
        "[DEVICE]\nPORT = \"COM 3\" ; a comment\nKEEP_OPEN = '0'\n",
        "KEEP_OPEN = 0\nLOG_ENABLE = 1\n[DEVICE]\nPORT = COM3\n",
        "[DEVICE]\nPORT COM3\n",  // refused by the reader: the defaults
    };
    for (const std::string &bed : beds) {
        SCOPED_TRACE(bed.empty() ? "(no file)" : bed);
        std::remove(INI_FILE_NAME);
        if (!bed.empty()) write_file(INI_FILE_NAME, bed);
        load_as_the_library_does();
        const cli::IniReading said = cli::read_ini(INI_FILE_NAME);
        EXPECT_EQ(said.present, !bed.empty());
        EXPECT_EQ(said.read, config.ini_found == 1);
        EXPECT_EQ(said.port, config.port);
        EXPECT_EQ(said.keep_open, config.keep_open != 0);
        EXPECT_EQ(said.log_enable, config.log_enable != 0);
        EXPECT_EQ(said.log_level, config.log_level);
        EXPECT_EQ(said.log_file, config.log_file);
        for (std::size_t i = 0; i < TIMEOUT_COUNT; ++i) EXPECT_EQ(said.timeouts[i], config.timeouts[i]) << i;
    }
    test_hooks::reset_state();
}

}  // namespace
}  // namespace ziduve::test
