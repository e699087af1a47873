#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench/) and runs them: every
# command case against the bare round trip of the same frames and against
# the floor (the round trip plus the work no implementation can leave out),
# all three measured in one run on one pseudo-terminal with a minimal
# responder; then the resident memory of a host over 1,000 commands. Ends
# with the table of medians, spreads, targets and whether each holds.
#   scripts/bench.sh                   9 repetitions (about a minute and a half)
#   scripts/bench.sh --quick           5 repetitions of a fifth of the samples
#   scripts/bench.sh --repetitions=N   N repetitions (5 or more)
#   scripts/bench.sh --filter=TEXT     only the cases whose name holds TEXT
# The per-repetition figures also go to build-bench/bench-results.json. A
# missed target does not fail the script: the figures are for reading, not
# for gating (the machine may be shared and loaded).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZIDUVE_BUILD_BENCH=ON -DZIDUVE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target ziduve_bench

"$build/bench/ziduve_bench" --json="$build/bench-results.json" "$@"
