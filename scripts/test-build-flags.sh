# shellcheck shell=bash
# Sourced by the test command's stages: the build settings of their trees.
# Line tables (-g1) are all that a failing test's backtrace or a sanitizer
# report needs, and they take about a third less compile time than full
# debug information; the sanitizer build runs at -O1, as sanitizers are
# usually run. Everything else is the project's RelWithDebInfo.
# shellcheck disable=SC2034  # read by the scripts that source this file
test_build_flags=(
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZIDUVE_WERROR=ON
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
)
# shellcheck disable=SC2034
sanitizer_build_flags=(
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZIDUVE_WERROR=ON -DZIDUVE_SANITIZE=ON
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
)
