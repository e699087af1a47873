#!/usr/bin/env bash
# Runs a shell block of a page (README.md, tools/hub/README.md) as a new
# user pastes it: the first ```sh block after the first line that holds
# MARKER, whole, with `bash -e` (any failing line fails the test), in a
# fresh folder whose build/ is this build tree and whose examples/ are the
# tree's. Then CHECK (a shell line) must hold there. Whatever the block
# leaves running is stopped at the end.
# With --free-port PORT, the block's PORT becomes one that is free here, so
# that the test never meets another program on a fixed port.
#   readme_block_test.sh [--free-port PORT] PAGE BUILD_DIR SOURCE_DIR MARKER CHECK
set -euo pipefail
fixed_port=""
if [[ ${1:-} == --free-port ]]; then
    fixed_port=$2
    shift 2
fi
readme=$1 build=$2 source_dir=$3 marker=$4 check=$5
work=$(mktemp -d)
group=""
cleanup() {
    if [[ -n $group ]]; then kill -- "-$group" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
ln -s "$build" "$work/build"
ln -s "$source_dir/examples" "$work/examples"
awk -v m="$marker" 'state == 0 && index($0, m) { state = 1; next }
    state == 1 && /^```sh$/ { state = 2; next }
    state == 2 && /^```$/ { exit }
    state == 2 { print }' "$readme" >"$work/block.sh"
[[ -s $work/block.sh ]] || { echo "no sh block after \"$marker\" in $readme"; exit 1; }
if [[ -n $fixed_port ]]; then
    free=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    sed -i "s/127\.0\.0\.1:$fixed_port/127.0.0.1:$free/g" "$work/block.sh"
fi

cd "$work"
# A user's shell has none of the developer's ZIDUVE_ settings; the block
# runs in a process group of its own, so that what it leaves is found.
env_args=()
while IFS='=' read -r name _; do [[ $name == ZIDUVE_* ]] && env_args+=(-u "$name"); done < <(env)
status=0
env "${env_args[@]}" setsid bash -e -o pipefail block.sh >out.txt 2>err.txt &
group=$!
wait "$group" || status=$?
if ((status != 0)); then
    echo "the block failed (status $status):"
    cat block.sh
    echo "--- its output:"
    tail -n 40 out.txt
    echo "--- its errors:"
    tail -n 40 err.txt
    exit 1
fi
bash -c "$check" || { echo "after the block, this does not hold: $check"; tail -n 40 out.txt err.txt; exit 1; }
