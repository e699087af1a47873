#!/usr/bin/env bash
# Cross-builds the Windows DLLs and ziduve.exe with mingw-w64, 32-bit (i686)
# and 64-bit (x86_64), checks their export and import tables, and runs the
# Windows tests of each under wine (the 64-bit ones under wine64): the
# serial backend against a pseudo-terminal that the wine prefix maps as COM
# ports, the DLL as a host loads it, and ziduve.exe's diagnosis in its test
# beds and through a ziduve-hub (tests/win32/cli_test.sh, against the native
# emulator and hub of build/, built here when missing). Needs what
# `scripts/install-deps.sh --windows` installs.
#
# Usage: scripts/windows.sh [--short] [--arch win32|win64]
#   --short   what CI runs (currently everything: the whole stage is short)
#   --arch    one of the two builds only (default: both)
# Environment: ZIDUVE_WIN32_BUILD_DIR (default build-win32),
#              ZIDUVE_WIN64_BUILD_DIR (default build-win64), JOBS,
#              ZIDUVE_EMULATOR (default build/tools/emulator/ziduve-emulator),
#              ZIDUVE_HUB (default build/tools/hub/ziduve-hub).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/test-build-flags.sh

arches=(win32 win64)
while (( $# )); do
    case "$1" in
        --short) ;;
        --arch)
            [[ "${2:-}" == win32 || "${2:-}" == win64 ]] || { echo "--arch takes win32 or win64" >&2; exit 2; }
            arches=("$2"); shift ;;
        *) echo "usage: $0 [--short] [--arch win32|win64]" >&2; exit 2 ;;
    esac
    shift
done

jobs=${JOBS:-$(nproc)}
started=$SECONDS
stage() { echo "--- [$((SECONDS - started))s] $*"; }

# Wine's own settings, the same for both prefixes.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono or Gecko installer dialogs
unset DISPLAY WAYLAND_DISPLAY

# ---- Echo peer (native) -------------------------------------------------
peer_dir=$root/out/windows
mkdir -p "$peer_dir"
peer=$peer_dir/pty_echo_peer
if [[ ! -x $peer || tests/win32/pty_echo_peer.cpp -nt $peer ]]; then
    stage "echo peer"
    c++ -std=c++17 -O2 -Wall -Wextra -Werror -o "$peer" tests/win32/pty_echo_peer.cpp
fi

# ---- Native programs for ziduve.exe's tests: the emulator, the hub ------
# native_program GIVEN TARGET PATH: GIVEN when it runs, else TARGET built in
# build/ (configured first when it is not) and its PATH there.
native_program() {
    if [[ -n $1 && -x $1 ]]; then echo "$1"; return; fi
    stage "native $2 in build" >&2
    [[ -f build/CMakeCache.txt ]] || cmake -S . -B build "${test_build_flags[@]}" >/dev/null
    cmake --build build -j "$jobs" --target "$2" >&2
    echo "$root/build/$3"
}
emulator=$(native_program "${ZIDUVE_EMULATOR:-$root/build/tools/emulator/ziduve-emulator}" ziduve-emulator \
    tools/emulator/ziduve-emulator)
hub=$(native_program "${ZIDUVE_HUB:-$root/build/tools/hub/ziduve-hub}" ziduve-hub tools/hub/ziduve-hub)

peer_pid=""
source tests/win32/pty_peer.sh
stop_peer() {
    stop_pty_peer "$peer_pid"
    peer_pid=""
}
trap stop_peer EXIT

failed=0

# test_arch win32|win64: build, export and import check, tests under wine.
test_arch() {
    local arch=$1 toolchain prefix build wine_loader
    case "$arch" in
        win32) toolchain="toolchain-mingw-i686.cmake"; prefix=i686-w64-mingw32
               build=${ZIDUVE_WIN32_BUILD_DIR:-build-win32}; wine_loader=wine ;;
        win64) toolchain="toolchain-mingw-x86_64.cmake"; prefix=x86_64-w64-mingw32
               build=${ZIDUVE_WIN64_BUILD_DIR:-build-win64}
               # Debian keeps the 64-bit loader out of PATH.
               wine_loader=$(command -v wine64 || echo /usr/lib/wine/wine64) ;;
    esac
    mkdir -p "$build"
    build=$(cd "$build" && pwd)

    # ---- Cross build ----------------------------------------------------
    stage "$arch: cross build in $build"
    cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" "${test_build_flags[@]}" >/dev/null
    cmake --build "$build" -j "$jobs"

    local dll=$build/src/ziduve.dll objdump=$prefix-objdump

    # ---- Export table: exactly the plain and decorated names ------------
    stage "$arch: export table of ziduve.dll"
    local expected actual count exports
    # The module definition file that the build made from src/shared/command_list.h.
    expected=$(sed -n 's/^[[:space:]]\{1,\}\([A-Za-z0-9_@]\{1,\}\).*$/\1/p' "$build/src/ziduve.def" | sort)
    actual=$("$objdump" -p "$dll" |
        sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort)
    count=$(printf '%s\n' "$expected" | grep -c . || true)
    exports=$(grep -c '^ *X(' src/shared/command_list.h)
    if (( count != 2 * exports )); then
        echo "ziduve.def gives $count names, not $exports pairs" >&2
        exit 1
    fi
    if [[ "$expected" != "$actual" ]]; then
        echo "export table differs from ziduve.def (< expected, > found):" >&2
        diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") >&2 || true
        exit 1
    fi
    echo "exports: $count names ($exports plain + $exports decorated), nothing else"

    # Only system DLLs and iniparser.dll: the compiler's runtime and zlib
    # are linked in.
    local imports unexpected
    imports=$("$objdump" -p "$dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort)
    echo "imports: ${imports//$'\n'/ }"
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

    # The tool loads ziduve.dll at run time (so that it can say why it does
    # not load) and needs nothing else beside it.
    local exe_imports
    exe_imports=$("$objdump" -p "$build/tools/cli/ziduve.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort)
    echo "ziduve.exe imports: ${exe_imports//$'\n'/ }"
    unexpected=$(grep -vx -e kernel32.dll -e msvcrt.dll -e shell32.dll -e version.dll -e winhttp.dll \
        -e crypt32.dll -e bcrypt.dll -e ws2_32.dll -e shlwapi.dll <<<"$exe_imports" || true)
    if [[ -n "$unexpected" ]]; then
        echo "ziduve.exe imports DLLs that are not part of Windows: $unexpected" >&2
        exit 1
    fi

    # ---- Wine prefix of its own -----------------------------------------
    export WINEPREFIX=$build/wineprefix
    export WINEARCH=$arch
    if [[ ! -f $WINEPREFIX/system.reg ]]; then
        stage "$arch: wine prefix in $WINEPREFIX"
        wineboot -i </dev/null >"$build/wineboot.log" 2>&1 || { cat "$build/wineboot.log" >&2; exit 1; }
    fi

    # ---- Serial backend against a pseudo-terminal -----------------------
    # Names must match tests/win32/serial_win32_test.cpp; wine looks them
    # up in lower case.
    local devices=$WINEPREFIX/dosdevices ready=$build/pty_echo_peer.ready
    rm -f "$ready"
    "$peer" "$ready" "$devices/com5" "$devices/ziduve_test_port_name_27_ch" \
        "$devices/ziduve_test_port_name_28_chr" &
    peer_pid=$!
    for _ in $(seq 100); do
        [[ -s $ready ]] && break
        kill -0 "$peer_pid" 2>/dev/null || { echo "echo peer did not start" >&2; exit 1; }
        sleep 0.05
    done
    [[ -s $ready ]] || { echo "echo peer not ready" >&2; exit 1; }
    echo "COM5 -> $(cat "$ready")"

    local exe
    for exe in "$build/tests/win32/win32_serial_test.exe" "$build/tests/win32/win32_load_test.exe"; do
        stage "$arch: $(basename "$wine_loader") $(basename "$exe")"
        # The test programs find the DLLs they load beside themselves.
        if ! (cd "$(dirname "$exe")" && timeout 300 "$wine_loader" "$exe" </dev/null 2>&1); then
            failed=1
        fi
    done
    stop_peer

    stage "$arch: ziduve.exe in its test beds"
    bash tests/win32/cli_test.sh "$arch" "$build" "$emulator" "$hub" || failed=1
}

for arch in "${arches[@]}"; do
    test_arch "$arch"
done
trap - EXIT
stage "done"
if (( failed )); then
    echo "Windows tests failed" >&2
    exit 1
fi
echo "Windows tests passed (${arches[*]})"
