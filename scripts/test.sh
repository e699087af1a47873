#!/usr/bin/env bash
# The whole test suite: installs what is missing, checks the shell scripts
# and the layout of the sources (scripts/lint.sh), then builds and runs the
# tests in a normal build and in an AddressSanitizer + UndefinedBehavior-
# Sanitizer build, runs the fuzz targets briefly, cross-builds and tests
# the Windows DLLs, and makes and checks the packages: the Debian ones from
# the normal build, which is configured for them, and the Windows zips from
# the cross builds. Exits non-zero on the first failure. How long it takes,
# and where the time goes: HACKING.md, "The test command".
#   --no-install  skips the check for missing Debian packages (for a
#                 developer who has them all and no root)
set -euo pipefail
cd "$(dirname "$0")/.."

install=1
for arg in "$@"; do
    case $arg in
        --no-install) install=0 ;;
        *) echo "usage: $0 [--no-install]" >&2; exit 2 ;;
    esac
done

# Each stage's line says when it began, in seconds since the start.
stage() { echo "=== [${SECONDS}s] $*"; }

(( install )) && bash scripts/install-deps.sh --windows
# Seconds, before anything is built: a finding fails the run at once.
stage "scripts/lint.sh"
bash scripts/lint.sh
source scripts/test-build-flags.sh
source scripts/package-build-flags.sh

jobs=$(nproc)
(( jobs < 4 )) && jobs=4   # most tests wait on a device; they overlap well
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"

# build_tree [--beside-tests] DIR CMAKE-ARGS...
# A tree's tests run while the next tree builds: they mostly wait on a
# device, so the compiler fills the time they leave, at a lower priority,
# so that a test that wakes gets its processor at once. (At the lowest,
# the build waits out most of the tests on two processors: 90 s more.)
beside_tests=(nice -n 10)
build_tree() {
    local priority=()
    if [[ $1 == --beside-tests ]]; then priority=("${beside_tests[@]}"); shift; fi
    local dir=$1; shift
    stage "$dir: build"
    cmake -S . -B "$dir" "$@" >/dev/null
    "${priority[@]}" cmake --build "$dir" -j "$(nproc)"
}

# The tests of a tree, in the background; their output is shown when they
# end.
tests_pid=
tests_dir=
start_tests() {
    tests_dir=$1
    stage "$tests_dir: tests (beside what follows; their output when they end)"
    ctest --test-dir "$tests_dir" -j "$jobs" --output-on-failure --timeout 300 >"$tests_dir/ctest.log" 2>&1 &
    tests_pid=$!
}
finish_tests() {
    local status=0
    wait "$tests_pid" || status=$?
    tests_pid=
    stage "$tests_dir: tests"
    cat "$tests_dir/ctest.log"
    return "$status"
}
trap '[[ -n $tests_pid ]] && kill "$tests_pid" 2>/dev/null; true' EXIT

# The normal tree is also the Debian packages' build: its tests run what
# the packages hold.
build_tree build "${test_build_flags[@]}" "${package_build_flags[@]}"
start_tests build
build_tree --beside-tests build-asan "${sanitizer_build_flags[@]}"
finish_tests
# The sanitizer run takes the longest tests first, as timed in the run above.
mkdir -p build-asan/Testing/Temporary
cp build/Testing/Temporary/CTestCostData.txt build-asan/Testing/Temporary/ 2>/dev/null || true
start_tests build-asan
stage "scripts/fuzz.sh --build"
"${beside_tests[@]}" bash scripts/fuzz.sh --build
finish_tests

# The stages behind the two builds, one a line. Each runs through bash, so
# that a script that lost its run bit still runs; one that is missing fails
# the suite.
stages=(
    scripts/fuzz.sh
    scripts/windows.sh
)
for script in "${stages[@]}"; do
    if [[ ! -f $script ]]; then
        echo "$0: test stage $script is missing" >&2
        exit 1
    fi
    stage "$script"
    bash "$script" --short
done
# The packages, from the normal tree and the Windows trees above.
stage "scripts/package.sh --all --check --tree=build"
bash scripts/package.sh --all --check --tree=build
stage "all test stages passed"
