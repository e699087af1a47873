// Stand-in for iniparser.dll in the load test: the same cdecl entry points
// as iniparser 4, answering as if no configuration file existed, so that the
// library takes its built-in defaults. It records the loads it was asked for,
// which shows that the library's load routine ran.
#include <cstring>

extern "C" {

static int load_calls = 0;
static char last_path[260];
static int callback_installed = 0;

__declspec(dllexport) void *iniparser_load(const char *path) {
    ++load_calls;
    std::strncpy(last_path, path ? path : "", sizeof last_path - 1);
    return nullptr;
}
__declspec(dllexport) void iniparser_freedict(void *) {}
__declspec(dllexport) const char *iniparser_getstring(const void *, const char *, const char *fallback) {
    return fallback;
}
__declspec(dllexport) int iniparser_getnsec(const void *) { return 0; }
__declspec(dllexport) const char *iniparser_getsecname(const void *, int) { return nullptr; }
__declspec(dllexport) int iniparser_getsecnkeys(const void *, const char *) { return 0; }
__declspec(dllexport) const char **iniparser_getseckeys(const void *, const char *, const char **) { return nullptr; }
__declspec(dllexport) int iniparser_getint(const void *, const char *, int fallback) { return fallback; }
__declspec(dllexport) int iniparser_getboolean(const void *, const char *, int fallback) { return fallback; }
__declspec(dllexport) void iniparser_set_error_callback(int (*callback)(const char *, ...)) {
    callback_installed = callback != nullptr;
}

// For the test.
__declspec(dllexport) int stand_in_load_calls() { return load_calls; }
__declspec(dllexport) const char *stand_in_last_path() { return last_path; }
__declspec(dllexport) int stand_in_callback_installed() { return callback_installed; }
}
