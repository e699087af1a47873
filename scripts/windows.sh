#!/usr/bin/env bash
# Cross-builds the 32-bit Windows DLL with mingw-w64, checks its export
# table, and runs the Windows tests under wine: the serial backend against a
# pseudo-terminal that the wine prefix maps as COM ports, and the DLL as a
# host loads it. Needs what `scripts/install-deps.sh --windows` installs.
#
# Usage: scripts/windows.sh [--short]
#   --short   what CI runs (currently everything: the whole stage is short)
# Environment: ZIDUVE_WIN32_BUILD_DIR (default build-win32), JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

case "${1:-}" in
    ""|--short) ;;
    *) echo "usage: $0 [--short]" >&2; exit 2 ;;
esac

build=${ZIDUVE_WIN32_BUILD_DIR:-build-win32}
mkdir -p "$build"
build=$(cd "$build" && pwd)
jobs=${JOBS:-$(nproc)}
started=$SECONDS
stage() { echo "--- [$((SECONDS - started))s] $*"; }

# ---- Cross build --------------------------------------------------------
stage "cross build in $build"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"

dll=$build/src/ziduve.dll
objdump=i686-w64-mingw32-objdump

# ---- Export table: exactly the plain and decorated names ----------------
stage "export table of ziduve.dll"
expected=$(sed -n 's/^[[:space:]]*\([A-Za-z0-9_]*\):\([0-9]*\)[[:space:]]*$/\1\n\1@\2/p' cmake/exports.cmake | sort)
actual=$("$objdump" -p "$dll" |
    sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort)
count=$(printf '%s\n' "$expected" | grep -c .)
if (( count != 44 )); then
    echo "cmake/exports.cmake gives $count names, not 22 pairs" >&2
    exit 1
fi
if [[ "$expected" != "$actual" ]]; then
    echo "export table differs from cmake/exports.cmake (< expected, > found):" >&2
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") >&2 || true
    exit 1
fi
echo "exports: $count names (22 plain + 22 decorated), nothing else"

# Only system DLLs and iniparser.dll: the compiler's runtime and zlib are
# linked in.
imports=$("$objdump" -p "$dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort)
echo "imports: $(echo $imports)"
if ! grep -qx 'iniparser.dll' <<<"$imports"; then
    echo "ziduve.dll does not import iniparser.dll" >&2
    exit 1
fi
unexpected=$(grep -vx -e iniparser.dll -e kernel32.dll -e msvcrt.dll -e advapi32.dll \
    -e setupapi.dll -e cfgmgr32.dll <<<"$imports" || true)
if [[ -n "$unexpected" ]]; then
    echo "ziduve.dll needs DLLs that are not part of Windows: $unexpected" >&2
    exit 1
fi

# ---- Wine prefix of our own ---------------------------------------------
export WINEPREFIX=$build/wineprefix
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono or Gecko installer dialogs
unset DISPLAY WAYLAND_DISPLAY
if [[ ! -f $WINEPREFIX/system.reg ]]; then
    stage "wine prefix in $WINEPREFIX"
    wineboot -i </dev/null >"$build/wineboot.log" 2>&1 || { cat "$build/wineboot.log" >&2; exit 1; }
fi

# ---- Serial backend against a pseudo-terminal ---------------------------
stage "echo peer"
peer=$build/pty_echo_peer
if [[ ! -x $peer || tests/win32/pty_echo_peer.cpp -nt $peer ]]; then
    c++ -std=c++17 -O2 -Wall -Wextra -Werror -o "$peer" tests/win32/pty_echo_peer.cpp
fi

# Names must match tests/win32/serial_win32_test.cpp; wine looks them up in
# lower case.
devices=$WINEPREFIX/dosdevices
ready=$build/pty_echo_peer.ready
rm -f "$ready"
"$peer" "$ready" "$devices/com5" "$devices/ziduve_test_port_name_27_ch" \
    "$devices/ziduve_test_port_name_28_chr" &
peer_pid=$!
stop_peer() {
    # The wine server may hold the terminal as its controlling terminal:
    # closing the far end before it is gone would hang it up.
    wineserver -w 2>/dev/null || true
    kill "$peer_pid" 2>/dev/null || true
    wait "$peer_pid" 2>/dev/null || true
}
trap stop_peer EXIT
for _ in $(seq 100); do
    [[ -s $ready ]] && break
    kill -0 "$peer_pid" 2>/dev/null || { echo "echo peer did not start" >&2; exit 1; }
    sleep 0.05
done
[[ -s $ready ]] || { echo "echo peer not ready" >&2; exit 1; }
echo "COM5 -> $(cat "$ready")"

failed=0
run_wine_test() {
    local exe=$1
    stage "wine $(basename "$exe")"
    # The test programs find the DLLs they load beside themselves.
    if ! (cd "$(dirname "$exe")" && timeout 300 wine "$exe" </dev/null 2>&1); then
        failed=1
    fi
}
run_wine_test "$build/tests/win32/win32_serial_test.exe"
run_wine_test "$build/tests/win32/win32_load_test.exe"

stop_peer
trap - EXIT
stage "done"
if (( failed )); then
    echo "Windows tests failed" >&2
    exit 1
fi
echo "Windows tests passed"
