#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs them.
#   scripts/fuzz.sh --short [TARGET...]          each target over its seed
#                                     corpus for a fixed number of inputs, on
#                                     a scratch copy of the corpus (quick, for
#                                     CI; what it tries does not depend on the
#                                     machine's speed, see fuzz/README.md)
#   scripts/fuzz.sh --long [SECONDS [TARGET...]] each target for SECONDS
#                                     (default 600); the inputs it finds are
#                                     kept in build-fuzz/corpus/<target>/
#   scripts/fuzz.sh --build           build only
# Without TARGETs every target runs. The targets run side by side, as many
# at a time as there are processors, or ZIDUVE_FUZZ_JOBS.
# Exits non-zero when any target crashes or a sanitizer reports; the input
# that did it is left in build-fuzz/crashes/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD  # paths handed to the targets are absolute: one of them changes directory
source scripts/test-build-flags.sh

mode=${1:---short}
(( $# )) && shift
seconds=600
case $mode in
    --short|--build) ;;
    --long) if (( $# )); then seconds=$1; shift; fi ;;
    *) echo "usage: $0 [--short [TARGET...] | --long [SECONDS [TARGET...]] | --build]" >&2; exit 2 ;;
esac
if [[ $mode == --long && ! $seconds =~ ^[0-9]+$ ]]; then
    echo "$0: SECONDS must be a whole number" >&2; exit 2
fi

# The slowest first (fuzz_base64 decodes each input at every alignment), so
# that the others run beside it.
all_targets=(fuzz_base64 fuzz_sale_reply fuzz_reply_frame fuzz_cancel_log_reply fuzz_config
             fuzz_delivery_edit fuzz_cli_reply fuzz_emulator_requests fuzz_exchange fuzz_hub_request)
targets=("${@:-${all_targets[@]}}")
for target in "${targets[@]}"; do
    if [[ " ${all_targets[*]} " != *" $target "* ]]; then
        echo "$0: no fuzz target called $target" >&2; exit 2
    fi
done
build=$root/build-fuzz
# The short run: a fixed number of inputs per target (never a time), from a
# fixed seed, without the comparison-guided mutations (the values they feed
# back include addresses), and with address randomisation off where the
# system lets a process ask for that, so that the same inputs are tried on a
# slow machine and on a fast one. Targets that drive a pseudo-terminal take
# milliseconds per input.
short_runs=2000
declare -A short_runs_of=([fuzz_emulator_requests]=200 [fuzz_exchange]=500)
fixed_layout=()
if setarch "$(uname -m)" -R true 2>/dev/null; then fixed_layout=(setarch "$(uname -m)" -R); fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/ziduve-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

if ! { cmake -S . -B "$build" "${test_build_flags[@]}" \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DZIDUVE_BUILD_FUZZ=ON -DZIDUVE_BUILD_TESTS=OFF -DZIDUVE_BUILD_TOOLS=ON &&
    cmake --build "$build" -j "${ZIDUVE_BUILD_JOBS:-$(nproc)}" --target fuzz_targets; } >"$scratch/build.log" 2>&1; then
    cat "$scratch/build.log" >&2
    echo "$0: the fuzz build failed" >&2
    exit 1
fi
[[ $mode == --build ]] && exit 0

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"

# One target: its result line on stdout, its log and crashing input kept
# under build-fuzz/crashes/<target>/ when it fails.
run_target() {
    local target=$1 seeds=$root/fuzz/corpus/$1 crashes=$build/crashes/$1 corpus log started
    mkdir -p "$crashes"
    rm -f "$crashes/last.log"
    local options=(-artifact_prefix="$crashes/" -timeout=25 -print_final_stats=0)
    [[ -f $root/fuzz/dict/$target.dict ]] && options+=(-dict="$root/fuzz/dict/$target.dict")
    local dirs
    if [[ $mode == --short ]]; then
        corpus=$scratch/$target
        cp -r "$seeds" "$corpus"
        options+=(-runs="${short_runs_of[$target]:-$short_runs}" -seed=1 -use_cmp=0)
        dirs=("$corpus")
    else
        # New inputs go into the first folder; the seeds are only read.
        corpus=$build/corpus/$target
        mkdir -p "$corpus"
        options+=(-max_total_time="$seconds")
        dirs=("$corpus" "$seeds")
    fi
    log=$scratch/$target.log
    started=$SECONDS
    # Temporary files of the targets go with the scratch folder, also after a crash.
    local run=("$build/fuzz/$target")
    [[ $mode == --short ]] && run=("${fixed_layout[@]}" "${run[@]}")
    if TMPDIR=$scratch "${run[@]}" "${options[@]}" "${dirs[@]}" >"$log" 2>&1; then
        echo "=== $target: ok ($((SECONDS - started)) s, $(grep -Eo 'corp: [0-9]+' "$log" | tail -1 | cut -d' ' -f2) inputs in the corpus)"
        # libFuzzer's last status line: runs, coverage, corpus, speed.
        if [[ $mode == --long ]]; then grep -aE '^#[0-9]+' "$log" | tail -1; fi
    else
        cp "$log" "$crashes/last.log"
        echo "=== $target: FAILED; input and report (full log in $crashes/last.log):"
        grep -E 'Test unit written|ERROR|SUMMARY|check failed|runtime error' "$log" || tail -20 "$log"
        return 1
    fi
}

jobs=${ZIDUVE_FUZZ_JOBS:-$(nproc)}
declare -A running=()
failed=()
collect() {
    local pid
    for pid in "${!running[@]}"; do
        if ! kill -0 "$pid" 2>/dev/null; then
            wait "$pid" || failed+=("${running[$pid]}")
            unset "running[$pid]"
        fi
    done
}
for target in "${targets[@]}"; do
    while (( ${#running[@]} >= jobs )); do
        wait -n || true
        collect
    done
    run_target "$target" &
    running[$!]=$target
done
while (( ${#running[@]} )); do
    wait -n || true
    collect
done

if (( ${#failed[@]} )); then
    echo "fuzzing found faults in: ${failed[*]}" >&2
    exit 1
fi
echo "=== fuzzing: no fault found"
