#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench/) and runs them: the library
# against the bare work it cannot avoid, each pair measured in one run on
# the device emulator's pseudo-terminal, and the resident memory of a host
# over 1,000 commands. Ends with a table of the ratios and their targets.
#   scripts/bench.sh               full sample counts (about a minute)
#   scripts/bench.sh --quick       a fifth of the samples
#   scripts/bench.sh [--quick] --benchmark_filter=ExtrairLogs   and any other
#                                  flag of the benchmark framework
# The figures also go to build-bench/bench-results.json. A missed target
# does not fail the script: the figures are for reading, not for gating.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZIDUVE_BUILD_BENCH=ON -DZIDUVE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target ziduve_bench

"$build/bench/ziduve_bench" --benchmark_out="$build/bench-results.json" --benchmark_out_format=json "$@"
