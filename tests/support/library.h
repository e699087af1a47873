// Loads the built shared library in this process at run time, so that its
// load routine runs after the program has prepared the current directory
// and its configuration file. ctest runs every test in a process of its
// own, so each test sees a fresh load.
#pragma once

#include <cstddef>

#include "command_list.h"
#include "ziduve.h"

namespace ziduve::test {

// The sixteen SAT commands in the header's order, and with the library's
// helpers (ZIDUVE_EXPORT_LIST), from the one list of them
// (src/shared/command_list.h): an X that takes (name, ...) serves both.
#define ZIDUVE_SAT_COMMAND_LIST(X) ZIDUVE_COMMAND_LIST(X)

#define ZIDUVE_NAME_OF(name, ...) #name,
// The sixteen commands' exported names (the command-line tool's names too).
inline constexpr const char *SAT_COMMAND_NAMES[] = {ZIDUVE_SAT_COMMAND_LIST(ZIDUVE_NAME_OF)};
#undef ZIDUVE_NAME_OF
inline constexpr std::size_t SAT_COMMAND_COUNT = sizeof SAT_COMMAND_NAMES / sizeof SAT_COMMAND_NAMES[0];
static_assert(SAT_COMMAND_COUNT == command_list::COUNT);

// The library, loaded on construction (its load routine runs then) and
// unloaded on destruction (its unload routine runs then). A library that
// does not load, or lacks an export, is reported (failure.h).
class Library {
public:
    Library();
    ~Library() { unload(); }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    void unload();
    bool loaded() const { return handle_ != nullptr; }

#define ZIDUVE_MEMBER(name, ...) decltype(&::name) name = nullptr;
    ZIDUVE_EXPORT_LIST(ZIDUVE_MEMBER)
#undef ZIDUVE_MEMBER

private:
    void *handle_ = nullptr;
};

}  // namespace ziduve::test
