#!/usr/bin/env bash
# The long soak run: 10,000 mixed commands against the device emulator in
# one host process, every tenth with a fault on the line, including the
# faults that wait out a whole reply budget (the short form in the test
# suite leaves those out). The run with the port kept open and the run with
# a port opened per command go side by side, each in a process of its own,
# and beside them the hub's crash storm with 100 sales per checkout (800).
#
#   scripts/soak.sh                    10,000 commands in a normal build
#   scripts/soak.sh --asan             in the AddressSanitizer build (leaks, invalid accesses)
#   scripts/soak.sh --valgrind         under valgrind memcheck (a few times slower)
#   scripts/soak.sh --commands N       another number of commands
#   scripts/soak.sh --seed S           another command mix
#   scripts/soak.sh --verbose          one line per command in the logs
#   scripts/soak.sh --storm-sales N    another number of storm sales per checkout
#
# Logs go to <build dir>/soak-*.log; the exit status is non-zero when a run failed.
set -euo pipefail
cd "$(dirname "$0")/.."

commands=10000
seed=20240611
mode=plain
verbose=0
storm_sales=100
while (($#)); do
    case $1 in
        --asan) mode=asan ;;
        --valgrind) mode=valgrind ;;
        --commands) commands=${2:?--commands needs a number}; shift ;;
        --seed) seed=${2:?--seed needs a number}; shift ;;
        --verbose) verbose=1 ;;
        --storm-sales) storm_sales=${2:?--storm-sales needs a number}; shift ;;
        -h | --help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "soak.sh: unknown option $1 (try --help)" >&2; exit 2 ;;
    esac
    shift
done

build="build-soak"
cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [[ $mode == asan ]]; then
    build="build-soak-asan"
    cmake_args+=(-DZIDUVE_SANITIZE=ON)
    export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:${ASAN_OPTIONS:-}"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
fi
if [[ $mode == valgrind ]] && ! command -v valgrind >/dev/null; then
    echo "soak.sh: valgrind is not installed (scripts/install-deps.sh installs it)" >&2
    exit 2
fi

echo "=== build ($build)"
cmake -S . -B "$build" "${cmake_args[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target test_soak test_hub_storm >/dev/null
binary=$build/tests/soak/test_soak

export ZIDUVE_SOAK_COMMANDS=$commands ZIDUVE_SOAK_SEED=$seed ZIDUVE_SOAK_TIMEOUTS=1 ZIDUVE_SOAK_VERBOSE=$verbose
runner=()
if [[ $mode == valgrind ]]; then
    # Leaks of the library show as definite or indirect; the emulator's
    # thread and the C++ runtime leave only reachable blocks.
    # The commas belong to valgrind's own lists.
    # shellcheck disable=SC2054
    runner=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full
            --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect
            --track-origins=yes --num-callers=30 --suppressions=tests/soak/valgrind.supp)
    # Pauses that must outlast a purge are stretched (up to a second).
    export ZIDUVE_SOAK_SLOWDOWN=10
fi

echo "=== $commands commands, seed $seed, $mode"
start=$SECONDS
pids=()
for port in KeptOpen OpenedPerCommand; do
    "${runner[@]}" "$binary" --gtest_filter="*Soak.*/$port" >"$build/soak-$port.log" 2>&1 &
    pids+=($!)
done
# The storm runs the hub as a program of its own, not under valgrind.
storm_runner=("${runner[@]}")
[[ $mode == valgrind ]] && storm_runner=()
ZIDUVE_STORM_SALES=$storm_sales ZIDUVE_STORM_SEED=$seed "${storm_runner[@]}" "$build/tests/soak/test_hub_storm" \
    >"$build/soak-HubStorm.log" 2>&1 &
pids+=($!)
status=0
for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || status=1
done

for port in KeptOpen OpenedPerCommand HubStorm; do
    log=$build/soak-$port.log
    echo "--- $port ($log)"
    grep -E '^(soak |storm: |  )' "$log" || true
    grep -E 'Failure|^command|^before|ERROR SUMMARY|definitely lost|indirectly lost|LeakSanitizer|AddressSanitizer|runtime error' "$log" | head -40 || true
    grep -E '^\[  (PASSED|FAILED) ' "$log" || echo "(no test result: see the log)"
done
echo "=== $((SECONDS - start)) s, $([[ $status == 0 ]] && echo passed || echo FAILED)"
exit $status
