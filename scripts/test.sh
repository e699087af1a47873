#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and runs the
# tests in a normal build and in an AddressSanitizer + UndefinedBehavior-
# Sanitizer build, runs the fuzz targets briefly, cross-builds and tests
# the Windows DLLs, and builds and checks the packages. Exits non-zero on
# the first failure.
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
(( install )) && bash scripts/install-deps.sh --windows
source scripts/test-build-flags.sh

jobs=$(nproc)
(( jobs < 4 )) && jobs=4   # most tests wait on a device; they overlap well
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"

suite() {
    local dir=$1; shift
    echo "=== $dir: build"
    cmake -S . -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j "$(nproc)"
    echo "=== $dir: tests"
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}

suite build "${test_build_flags[@]}"
suite build-asan "${sanitizer_build_flags[@]}"

# The stages behind the two builds, one a line. Each runs through bash, so
# that a script that lost its run bit still runs; one that is missing fails
# the suite.
stages=(
    scripts/fuzz.sh
    scripts/windows.sh
)
for stage in "${stages[@]}"; do
    if [[ ! -f $stage ]]; then
        echo "$0: test stage $stage is missing" >&2
        exit 1
    fi
    echo "=== $stage"
    bash "$stage" --short
done
# The packages, from their own build and the Windows build trees above.
echo "=== scripts/package.sh --all --check"
bash scripts/package.sh --all --check
echo "=== all test stages passed"
