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
# A tree's tests, and the tests under wine, run while the next tree
# builds: they mostly wait, on a device or on wine, so the compiler fills
# the time they leave, at a lower priority, so that a test that wakes gets
# its processor at once. (At the lowest, the build waits out most of the
# tests on two processors: 90 s more.)
beside_tests=(nice -n 10)
build_tree() {
    local priority=()
    if [[ $1 == --beside-tests ]]; then priority=("${beside_tests[@]}"); shift; fi
    local dir=$1; shift
    stage "$dir: build"
    cmake -S . -B "$dir" "$@" >/dev/null
    "${priority[@]}" cmake --build "$dir" -j "$(nproc)"
}

# What waits on devices and on wine runs in the background, beside the
# builds and beside each other; the output of each is shown when it ends.
# Each step of it logs the time it began and ended.
declare -A beside_pids=() beside_logs=()
start_beside() {  # NAME LOG FUNCTION
    stage "$1 (beside what follows; the output when it ends)"
    "$3" >"$2" 2>&1 &
    beside_pids[$1]=$!
    beside_logs[$1]=$2
}
finish_beside() {  # NAME
    local status=0
    wait "${beside_pids[$1]}" || status=$?
    unset "beside_pids[$1]"
    stage "$1: its output"
    cat "${beside_logs[$1]}"
    (( status == 0 )) || echo "$0: failed: $1 (the output above)" >&2
    return "$status"
}
stop_beside() {
    local pid
    for pid in "${beside_pids[@]}"; do
        pkill -P "$pid" 2>/dev/null
        kill "$pid" 2>/dev/null
    done
    return 0
}
trap 'stop_beside; true' EXIT

run_tests() {  # DIR
    stage "$1: tests"
    ctest --test-dir "$1" -j "$jobs" --output-on-failure --timeout 300
}

# The stages behind the builds. Each runs through bash, so that a script
# that lost its run bit still runs; one that is missing fails the suite.
stages=(scripts/fuzz.sh scripts/windows.sh scripts/package.sh)
for script in "${stages[@]}"; do
    if [[ ! -f $script ]]; then
        echo "$0: test stage $script is missing" >&2
        exit 1
    fi
done

# The normal tree's tests, then the Windows tests (the cross builds, and
# the tests under wine against the normal tree's emulator), then the
# packages: the Debian ones from the normal tree, the zips from the cross
# builds, each checked. All of it mostly waits, on a device or on wine.
normal_tree_and_after() {
    run_tests build || return
    stage "scripts/windows.sh --short"
    bash scripts/windows.sh --short || return
    stage "scripts/package.sh --all --check --tree=build"
    bash scripts/package.sh --all --check --tree=build || return
    stage "ended"
}
# The sanitizer tests, beside the fuzz targets' build and short run.
sanitizer_tree() {
    run_tests build-asan || return
    stage "ended"
}

# The normal tree is also the Debian packages' build: its tests run what
# the packages hold.
normal_chain="build: tests; scripts/windows.sh; scripts/package.sh"
build_tree build "${test_build_flags[@]}" "${package_build_flags[@]}"
mkdir -p out
start_beside "$normal_chain" out/test-normal-windows-packages.log normal_tree_and_after
build_tree --beside-tests build-asan "${sanitizer_build_flags[@]}"
# The sanitizer tests start at once, beside the rest of the background
# work (on two processors, the zips' checks under wine). They take the
# longest tests first, as timed in the normal tree's run when it has ended.
mkdir -p build-asan/Testing/Temporary
cp build/Testing/Temporary/CTestCostData.txt build-asan/Testing/Temporary/ 2>/dev/null || true
start_beside "build-asan: tests" build-asan/ctest.log sanitizer_tree
stage "scripts/fuzz.sh --short"
"${beside_tests[@]}" bash scripts/fuzz.sh --short
finish_beside "build-asan: tests"
finish_beside "$normal_chain"
stage "all test stages passed"
