#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench/) and runs them: every
# command case against the bare round trip of the same frames and against
# the floor (the round trip plus the work no implementation can leave out),
# all three measured in one run on one pseudo-terminal with a minimal
# responder; then the resident memory of a host over 1,000 commands. Ends
# with the table of medians, spreads, targets and whether each holds.
#   scripts/bench.sh                   9 repetitions (about 40 seconds of measuring)
#   scripts/bench.sh --quick           5 repetitions of a fifth of the samples
#   scripts/bench.sh --repetitions=N   N repetitions (5 or more)
#   scripts/bench.sh --filter=TEXT     only the cases whose name holds TEXT
#   scripts/bench.sh --no-pin          not pinned to the least busy processors
#   taskset -c 2-7 scripts/bench.sh    pinned to the least busy of processors 2-7
#   scripts/bench.sh --hub [--rapido]  the hub under load instead (ziduve-hub-load,
#                                      about three minutes; --rapido a fifth of the calls)
# The per-repetition figures also go to build-bench/bench-results.json. A
# missed target does not fail the script: the figures are for reading, not
# for gating (the machine may be shared and loaded).
set -euo pipefail
cd "$(dirname "$0")/.."

pin=1
hub=0
args=()
for arg in "$@"; do
    if [[ $arg == --no-pin ]]; then pin=0
    elif [[ $arg == --hub ]]; then hub=1
    else args+=("$arg"); fi
done

build="build-bench"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZIDUVE_BUILD_BENCH=ON -DZIDUVE_BUILD_TESTS=OFF >/dev/null
# The hub's checkouts, the hub and its emulator spread over many processors:
# not pinned. Its journal goes in a fresh folder under build-bench/ (on the
# disk: the syncs are part of what is measured).
if [[ $hub == 1 ]]; then
    cmake --build "$build" -j "$(nproc)" --target ziduve-hub-load
    cd "$build" && exec tools/hub/bench/ziduve-hub-load "${args[@]}"
fi
cmake --build "$build" -j "$(nproc)" --target ziduve_bench

# The processors this script may run on (a taskset around it narrows the
# choice), as a list of ranges.
allowed_cpus() {
    awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status
}

# The host and the responder each get a processor that was idle over the
# last second: on a shared machine the scheduler otherwise moves them onto
# busy ones in the middle of a case, which spreads the long cases by tens
# of percent.
least_busy_cpus() {
    local before after
    before=$(grep '^cpu[0-9]' /proc/stat)
    sleep 1
    after=$(grep '^cpu[0-9]' /proc/stat)
    paste <(echo "$before") <(echo "$after") | awk -v allowed="$(allowed_cpus)" '
        BEGIN { n = split(allowed, ranges, ","); for (i = 1; i <= n; i++) {
            m = split(ranges[i], ends, "-"); for (c = ends[1]; c <= ends[m]; c++) ok[c] = 1 } }
        { if (!(substr($1, 4) in ok)) next
        n = NF / 2; total = 0; for (i = 2; i <= n; i++) total += $(i + n) - $i
        idle = $(5 + n) - $5 + $(6 + n) - $6
        printf "%s %.6f\n", substr($1, 4), (total > 0 ? 1 - idle / total : 1) }' |
        sort -k2,2g | head -n 2 | awk '{print $1}' | paste -sd, -
}

run=("$build/bench/ziduve_bench" --json="$build/bench-results.json" "${args[@]}")
if [[ $pin == 1 ]] && command -v taskset >/dev/null && [[ -r /proc/stat ]] && (($(nproc) > 2)); then
    cpus=$(least_busy_cpus)
    echo "pinned to processors $cpus (the least busy over the last second)" >&2
    run=(taskset -c "$cpus" "${run[@]}")
fi
"${run[@]}"
