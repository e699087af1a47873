// A small test harness for the Windows test programs (the cross build has
// no test framework). TEST_CASE registers a function; EXPECT_* record a
// failure and go on, ASSERT_* record it and leave the test. run_all() runs
// the tests, or those whose name contains the first argument, and ends
// with the line "N passed, N failed".
#pragma once

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace harness {

struct TestCase {
    const char *name;
    void (*run)();
};

// The vector is built on the first call, so a registrar that runs before main finds it ready
// whatever the order of static initialization.
inline std::vector<TestCase> &registry() {
    static std::vector<TestCase> tests;
    return tests;
}

inline int &failures_in_test() {
    static int count = 0;
    return count;
}

// Keeps the name pointer without copying the text, so the name must outlive the run; TEST_CASE
// passes a string literal.
struct Registrar {
    Registrar(const char *name, void (*run)()) { registry().push_back({name, run}); }
};

// Character types are shown as numbers, so 'A' prints as 65 and a control byte stays readable in
// the failure message.
template <typename T>
std::string show(const T &value) {
    std::ostringstream out;
    if constexpr (std::is_same_v<T, unsigned char> || std::is_same_v<T, signed char> || std::is_same_v<T, char>)
        out << static_cast<int>(value);
    else out << value;
    return out.str();
}
// Quotes make an empty string or trailing spaces visible in a failure message.
inline std::string show(const std::string &value) { return '"' + value + '"'; }
// Null is caught here because building a std::string from it is undefined behaviour.
inline std::string show(const char *value) { return value ? show(std::string(value)) : "(null)"; }

inline void fail(const char *file, int line, const std::string &message) {
    // The count is how run_all learns of a failure, since tests return nothing.
    ++failures_in_test();
    std::printf("    %s:%d: %s\n", file, line, message.c_str());
    // Flushed at once so that the message is not lost in the buffer if the test then crashes.
    std::fflush(stdout);
}

// Tests run in the order they were registered. The filter is a case-sensitive substring; one that
// matches nothing runs no test, prints "0 passed, 0 failed" and returns 0.
inline int run_all(int argc, char **argv) {
    const char *filter = argc > 1 ? argv[1] : nullptr;
    int passed = 0;
    int failed = 0;
    for (const TestCase &test : registry()) {
        if (filter != nullptr && std::strstr(test.name, filter) == nullptr) continue;
        std::printf("[ RUN  ] %s\n", test.name);
        std::fflush(stdout);
        // Reset for each test, or one failure would mark the tests after it as failed too.
        failures_in_test() = 0;
        test.run();
        const bool ok = failures_in_test() == 0;
        std::printf("[ %s ] %s\n", ok ? " OK " : "FAIL", test.name);
        (ok ? passed : failed) += 1;
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
    return failed == 0 ? 0 : 1;
}

}  // namespace harness

// Declares the function first so that the registrar can take its address, then opens the
// definition, whose body is the block written after the macro.
#define TEST_CASE(name)                                             \
    static void name();                                             \
    static const harness::Registrar name##_registrar(#name, &name); \
    static void name()

// Binding both operands to references evaluates each once, so a call with side effects is not
// repeated when its value is printed. The do-while makes the macro a single statement that fits an
// unbraced if.
#define HARNESS_CHECK_EQ(a, b, on_failure)                                                                    \
    do {                                                                                                      \
        const auto &check_a_ = (a);                                                                           \
        const auto &check_b_ = (b);                                                                           \
        if (!(check_a_ == check_b_)) {                                                                        \
            harness::fail(                                                                                    \
                __FILE__, __LINE__,                                                                           \
                std::string(#a " == " #b ": ") + harness::show(check_a_) + " vs " + harness::show(check_b_)); \
            on_failure;                                                                                       \
        }                                                                                                     \
    } while (0)

#define HARNESS_CHECK(cond, on_failure)                            \
    do {                                                           \
        if (!(cond)) {                                             \
            harness::fail(__FILE__, __LINE__, "expected: " #cond); \
            on_failure;                                            \
        }                                                          \
    } while (0)

#define EXPECT_TRUE(cond) HARNESS_CHECK(cond, (void)0)
// The return leaves only the function that holds the macro, which must return void; in a helper,
// the calling test would go on.
#define ASSERT_TRUE(cond) HARNESS_CHECK(cond, return )
#define EXPECT_EQ(a, b) HARNESS_CHECK_EQ(a, b, (void)0)
#define ASSERT_EQ(a, b) HARNESS_CHECK_EQ(a, b, return )
