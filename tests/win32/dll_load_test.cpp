// ziduve.dll as a host loads it, under wine: the loader runs the load
// routine, and the exports answer through their standard-call entry points
// under both names. iniparser.dll is the tests' own (iniparser_stand_in.cpp),
// and the test's folder holds no configuration file, so the library runs on
// its built-in defaults (port AUTO) and, under wine, finds no device.
#include <windows.h>

#include <string>

#include "harness.h"
#include "result_texts.h"

namespace {

using TextCall = const char *(__stdcall *)();
using IntCall = int(__stdcall *)();
using SessionCall = const char *(__stdcall *)(int);
using ActivateCall = const char *(__stdcall *)(int, int, const char *, const char *, int);
using SetPortCall = int(__stdcall *)(const char *);

HMODULE library = nullptr;
HMODULE stand_in = nullptr;

template <typename Function>
Function entry(const char *name) {
    return reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(library, name)));
}

template <typename Function>
Function stand_in_entry(const char *name) {
    return reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(stand_in, name)));
}

std::string text(const char *value) { return value ? value : "(null)"; }

TEST_CASE(loading_runs_the_load_routine) {
    library = LoadLibraryA("ziduve.dll");
    ASSERT_TRUE(library != nullptr);
    stand_in = GetModuleHandleA("iniparser.dll");
    ASSERT_TRUE(stand_in != nullptr);

    // The configuration was read once, by its bare name, with the error
    // callback in place.
    EXPECT_EQ(stand_in_entry<int (*)()>("stand_in_load_calls")(), 1);
    EXPECT_EQ(text(stand_in_entry<const char *(*)()>("stand_in_last_path")()), std::string("vezivevi.ini"));
    EXPECT_EQ(stand_in_entry<int (*)()>("stand_in_callback_installed")(), 1);
}

TEST_CASE(both_names_reach_one_function) {
    ASSERT_TRUE(library != nullptr);
    const char *pairs[][2] = {{"ConsultarSAT", "ConsultarSAT@4"},
                              {"AtivarSAT", "AtivarSAT@20"},
                              {"Base64ToAscii", "Base64ToAscii@0"},
                              {"SetPortaSAT", "SetPortaSAT@4"}};
    for (const auto &pair : pairs) {
        FARPROC plain = GetProcAddress(library, pair[0]);
        FARPROC decorated = GetProcAddress(library, pair[1]);
        if (plain == nullptr || plain != decorated)
            harness::fail(__FILE__, __LINE__, std::string(pair[0]) + " and " + pair[1] + " differ");
    }
}

// Calls with one to five arguments: a callee that did not clean its
// arguments off the stack would break the calls that follow.
TEST_CASE(exports_answer_with_defaults_and_no_device) {
    ASSERT_TRUE(library != nullptr);
    EXPECT_EQ(text(entry<TextCall>("VersaoLib@0")()), std::string("ORVAK ZID UVE Versão: ") + ZIDUVE_VERSION);
    EXPECT_EQ(text(entry<TextCall>("GetPortaSAT@0")()), std::string(ziduve::TEXT_NO_PORT_HELD));
    EXPECT_EQ(text(entry<TextCall>("GetMapaPortasSAT")()), std::string(ziduve::TEXT_NO_PORT_FOUND));
    EXPECT_EQ(text(entry<TextCall>("Base64ToAscii@0")()), std::string(""));

    const int session = entry<IntCall>("GeraNumeroSessao@0")();
    EXPECT_TRUE(session >= 0 && session < 1000000);

    // PORT is AUTO: the host may not choose the port.
    EXPECT_EQ(entry<SetPortCall>("SetPortaSAT@4")("COM5"), -1);

    // A refused null argument, then a command that searches the device.
    EXPECT_TRUE(entry<ActivateCall>("AtivarSAT@20")(12, 1, nullptr, "12345678000199", 35) == nullptr);
    EXPECT_EQ(text(entry<SessionCall>("ConsultarSAT@4")(123456)), std::string(ziduve::TEXT_OPEN_FAILED));
    EXPECT_EQ(text(entry<SessionCall>("ConsultarSAT")(654321)), std::string(ziduve::TEXT_OPEN_FAILED));
}

TEST_CASE(unloading_runs_the_unload_routine) {
    ASSERT_TRUE(library != nullptr);
    EXPECT_TRUE(FreeLibrary(library));
    library = nullptr;
}

}  // namespace

int main(int argc, char **argv) { return harness::run_all(argc, argv); }
