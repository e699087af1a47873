#!/usr/bin/env bash
# A Windows zip as the developer of a point-of-sale program receives it,
# under wine: unpacked, its DLL loaded by a host that looks up the plain and
# the decorated names, and hosts linked against each import library and
# run: a mingw one (libziduve.dll.a, the example host) and one built with
# the Microsoft toolchain's conventions (ziduve.lib, clang and lld-link).
# iniparser.dll is the stand-in of the cross build's tests, so the library
# runs on its defaults and finds no device.
# Usage: zip_test.sh ZIP win32|win64 CROSS_BUILD_DIR
#   CROSS_BUILD_DIR holds the load test and the stand-in (tests/win32) and
#   the wine prefix (made here if missing).
set -euo pipefail
zip=$(realpath "$1") arch=$2 build=$(realpath "$3")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

case "$arch" in
    win32) mingw=i686-w64-mingw32 msvc_target=i686-pc-windows-msvc machine=x86
           wine_loader=wine bits=32 dll_format=pei-i386 ;;
    win64) mingw=x86_64-w64-mingw32 msvc_target=x86_64-pc-windows-msvc machine=x64
           wine_loader=$(command -v wine64 || echo /usr/lib/wine/wine64) bits=64 dll_format=pei-x86-64 ;;
    *) echo "usage: $0 ZIP win32|win64 CROSS_BUILD_DIR" >&2; exit 2 ;;
esac
name=$(basename "$zip" .zip)
version=${name#ziduve-}
version=${version%-"$arch"}
[[ $name == "ziduve-$version-$arch" ]] || { echo "FAILED: $zip is not a ziduve-<version>-$arch.zip" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED ($arch): $*" >&2; exit 1; }

# ---- Contents -----------------------------------------------------------
unzip -q "$zip" -d "$work/unpacked"
top=$work/unpacked/$name
for file in bin/ziduve.dll lib/ziduve.lib lib/libziduve.dll.a lib/ziduve.def include/ziduve.h \
            LICENSE NOTICE LEIAME.txt; do
    [[ -f $top/$file ]] || fail "$file missing from the zip"
done
"$mingw-objdump" -f "$top/bin/ziduve.dll" | grep -q "file format $dll_format" || fail "ziduve.dll is not a $bits-bit DLL"
cmp -s "$top/LICENSE" "$source_dir/LICENSE" || fail "LICENSE differs from the project's"
grep -q $'\r$' "$top/LEIAME.txt" || fail "LEIAME.txt has no Windows line ends"
grep -q "ziduve $version para Windows, $bits bits" "$top/LEIAME.txt" || fail "LEIAME.txt names another version or width"

# ---- Wine ---------------------------------------------------------------
export WINEPREFIX=$build/wineprefix WINEARCH=$arch WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [[ ! -f $WINEPREFIX/system.reg ]]; then
    wineboot -i </dev/null >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log" >&2; exit 1; }
fi
run=$work/run
mkdir "$run"
cp "$top/bin/ziduve.dll" "$build/tests/win32/iniparser.dll" "$build/tests/win32/win32_load_test.exe" "$run/"
run_host() { (cd "$run" && timeout 120 "$wine_loader" "$@" </dev/null 2>&1); }

# ---- The DLL by both names ----------------------------------------------
out=$(run_host win32_load_test.exe) || fail "load test: $out"
echo "$out"

# ---- A mingw host against libziduve.dll.a -------------------------------
"$mingw-gcc" -std=c99 -O2 -Wall -Wextra -Werror -I"$top/include" -o "$run/sat-host.exe" \
    "$source_dir/examples/host/sat_host.c" "$top/lib/libziduve.dll.a"
status=0
out=$(run_host sat-host.exe) || status=$?
(( status == 2 )) || fail "example host exited with $status, not 2 (no device): $out"
[[ $(head -n 1 <<<"$out" | tr -d '\r') == "ORVAK ZID UVE Versão: $version" ]] || fail "example host: $out"
grep -q '^ConsultarSAT: Erro ao tentar abrir a porta' <<<"$out" || fail "example host: $out"
echo "mingw host (libziduve.dll.a): $(echo $out)"

# ---- An MSVC-style host against ziduve.lib -------------------------------
clang-14 --target="$msvc_target" -O2 -Wall -Wextra -Werror -I"$top/include" \
    -c "$source_dir/tests/package/msvc_host.c" -o "$work/msvc_host.obj"
# mingw's kernel32 import library: lld-link reads it, and there is no
# Windows SDK here. Its objects carry no SEH table, hence /safeseh:no.
safeseh=()
[[ $arch == win32 ]] && safeseh=(/safeseh:no)
lld_link=$(command -v lld-link-14 || command -v lld-link) || fail "no lld-link (lld-14)"
"$lld_link" /nologo /machine:$machine "${safeseh[@]}" /subsystem:console /entry:host_entry /nodefaultlib \
    /out:"$run/msvc-host.exe" "$work/msvc_host.obj" "$top/lib/ziduve.lib" "/usr/$mingw/lib/libkernel32.a"
imports=$("$mingw-objdump" -p "$run/msvc-host.exe" | sed -n '/DLL Name: ziduve.dll/,/^$/p')
expected_import=ConsultarSAT
[[ $arch == win32 ]] && expected_import=ConsultarSAT@4   # __stdcall names, as MSVC decorates them
grep -qw -- "$expected_import\$" <<<"$imports" || fail "msvc host does not import $expected_import: $imports"
out=$(run_host msvc-host.exe) || fail "msvc host: $out"
expected=$(printf 'ORVAK ZID UVE Versão: %s\nErro ao tentar abrir a porta' "$version")
[[ $(tr -d '\r' <<<"$out") == "$expected" ]] || fail "msvc host printed: $out"
echo "msvc host (ziduve.lib, imports $expected_import): $(echo $out)"
wineserver -w 2>/dev/null || true
echo "$name.zip: contents, both names, both import libraries"
