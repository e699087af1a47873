#!/usr/bin/env bash
# A Windows zip as the developer of a point-of-sale program receives it,
# under wine:
#   - unpacked: LEIAME.txt (UTF-8 with its byte-order mark, CRLF lines,
#     for this version and width) and the sample vezivevi.ini (CRLF, no
#     mark, log on, PORT = AUTO) beside the DLL;
#   - its DLL loaded by a host that looks up the plain and the decorated
#     names, and hosts linked against each import library and run: a mingw
#     one (libziduve.dll.a, the example host) and one built with the
#     Microsoft toolchain's conventions (ziduve.lib, clang and lld-link);
#   - the unpacked DLL with the zip's own sample configuration, read by the
#     tests' iniparser.dll (tests/win32/iniparser_stand_in.cpp): as shipped
#     (PORT = AUTO, no SAT on wine's USB: the open fails, and the log that
#     the sample switches on says so), then with its port set to a COM port
#     that wine maps to the emulator's pseudo-terminal: the whole cycle
#     (query, activation, sale, its cancellation, status, logs), the DLL's
#     version resource as Windows reads it, and each command in the log;
#   - the unpacked ziduve.exe beside the DLL, against a fresh emulator on
#     COM9: `ziduve.exe diagnostico` all OK, then the shop's cycle through
#     its commands (documents saved with --salvar, the log, exit statuses).
# Usage: zip_test.sh ZIP win32|win64 CROSS_BUILD_DIR EMULATOR
#   CROSS_BUILD_DIR holds the load test and the tests' iniparser.dll
#   (tests/win32) and the wine prefix (made here if missing); EMULATOR is a
#   native ziduve-emulator.
set -euo pipefail
zip=$(realpath "$1") arch=$2 build=$(realpath "$3") emulator=$(realpath "$4")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

case "$arch" in
    win32) mingw=i686-w64-mingw32 msvc_target=i686-pc-windows-msvc machine=x86
           wine_loader=wine bits=32 dll_format=pei-i386 ;;
    win64) mingw=x86_64-w64-mingw32 msvc_target=x86_64-pc-windows-msvc machine=x64
           wine_loader=$(command -v wine64 || echo /usr/lib/wine/wine64) bits=64 dll_format=pei-x86-64 ;;
    *) echo "usage: $0 ZIP win32|win64 CROSS_BUILD_DIR EMULATOR" >&2; exit 2 ;;
esac
name=$(basename "$zip" .zip)
version=${name#ziduve-}
version=${version%-"$arch"}
[[ $name == "ziduve-$version-$arch" ]] || { echo "FAILED: $zip is not a ziduve-<version>-$arch.zip" >&2; exit 1; }

# Short: the emulator's link lies in here.
work=$(mktemp -d /tmp/zd-zip-XXXXXX)
emulator_pid=""
source "$source_dir/tests/win32/pty_peer.sh"
cleanup() {
    stop_pty_peer "$emulator_pid"
    [[ -n ${WINEPREFIX:-} ]] && rm -f "$WINEPREFIX/dosdevices/com9"
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED ($arch): $*" >&2; exit 1; }

# ---- Contents -----------------------------------------------------------
unzip -q "$zip" -d "$work/unpacked"
top=$work/unpacked/$name
for file in bin/ziduve.dll bin/ziduve.exe lib/ziduve.lib lib/libziduve.dll.a lib/ziduve.def include/ziduve.h include/ziduve_version.h \
            LICENSE NOTICE LEIAME.txt vezivevi.ini; do
    [[ -f $top/$file ]] || fail "$file missing from the zip"
done
"$mingw-objdump" -f "$top/bin/ziduve.dll" | grep -q "file format $dll_format" || fail "ziduve.dll is not a $bits-bit DLL"
"$mingw-objdump" -f "$top/bin/ziduve.exe" | grep -q "file format $dll_format" || fail "ziduve.exe is not a $bits-bit program"
cmp -s "$top/LICENSE" "$source_dir/LICENSE" || fail "LICENSE differs from the project's"
# Every line of both ends in CR LF, for Notepad.
for file in LEIAME.txt vezivevi.ini; do
    ! grep -q $'[^\r]$\|^$' "$top/$file" || fail "$file has lines without Windows line ends"
done
[[ $(head -c 3 "$top/LEIAME.txt" | od -An -tx1 | tr -d ' ') == efbbbf ]] || fail "LEIAME.txt has no UTF-8 byte-order mark"
iconv -f UTF-8 -t UTF-8 "$top/LEIAME.txt" >/dev/null || fail "LEIAME.txt is not UTF-8"
leiame=$(tr -d '\r' <"$top/LEIAME.txt")
grep -q "ziduve $version para Windows, $bits bits" <<<"$leiame" || fail "LEIAME.txt names another version or width"
! grep -q '@[A-Z_]*@' <<<"$leiame" || fail "LEIAME.txt has unreplaced names: $(grep -o '@[A-Z_]*@' <<<"$leiame")"
case "$arch" in
    win32) grep -q 'iniparser:x86-windows' <<<"$leiame" && grep -q 'mingw-w64-i686-iniparser' <<<"$leiame" ;;
    win64) grep -q 'iniparser:x64-windows' <<<"$leiame" && grep -q 'mingw-w64-x86_64-iniparser' <<<"$leiame" ;;
esac || fail "LEIAME.txt does not say where an iniparser.dll of $bits bits comes from"
for text in "Erro ao tentar abrir a porta" "Timeout durante a comunicação com o SAT." vezivevi.error \
            "    ziduve.exe diagnostico" '    .\ziduve.exe diagnostico' 'cd /d C:\Caixa'; do
    grep -qF "$text" <<<"$leiame" || fail "LEIAME.txt does not explain $text"
done
[[ $(head -c 1 "$top/vezivevi.ini") == ";" ]] || fail "vezivevi.ini does not begin with its comment (a byte-order mark?)"
sample=$(tr -d '\r' <"$top/vezivevi.ini")
for entry in 'LOG_ENABLE = 1' 'LOG_FILE = sat.log' 'PORT = AUTO'; do
    grep -qx "$entry" <<<"$sample" || fail "vezivevi.ini has no line $entry"
done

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
echo "mingw host (libziduve.dll.a): ${out//$'\n'/ }"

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
echo "msvc host (ziduve.lib, imports $expected_import): ${out//$'\n'/ }"

# ---- The sample configuration as shipped ----------------------------------
# A folder as LEIAME.txt lays it out: the DLL and iniparser.dll beside the
# program, the sample configuration in its working folder.
shop=$work/shop
mkdir "$shop"
cp "$top/bin/ziduve.dll" "$build/tests/win32/iniparser.dll" "$run/sat-host.exe" "$top/vezivevi.ini" "$shop/"
status=0
out=$(cd "$shop" && timeout 120 "$wine_loader" sat-host.exe </dev/null 2>&1) || status=$?
(( status == 2 )) || fail "example host with the sample (PORT = AUTO, no SAT) exited with $status: $out"
[[ -f $shop/sat.log ]] || fail "the sample's log (sat.log) was not written: its LOG_ENABLE was not read"
grep -q '|LIB|erro|ConsultarSAT:' "$shop/sat.log" || fail "sat.log has no failure line: $(cat "$shop/sat.log")"
[[ ! -e $shop/vezivevi.error ]] || fail "the sample is unreadable: $(cat "$shop/vezivevi.error")"
echo "sample vezivevi.ini as shipped: $(grep -c . "$shop/sat.log") log lines, open failed with PORT = AUTO"

# ---- The whole cycle against the emulator on COM7 -------------------------
# The sample with its port set to COM7, which wine maps through its
# dosdevices link to the emulator's pseudo-terminal.
rm -f "$shop/sat.log"
sed -i 's/^PORT = AUTO\r$/PORT = COM7\r/' "$shop/vezivevi.ini"
grep -q $'^PORT = COM7\r$' "$shop/vezivevi.ini" || fail "could not set the sample's port"
dosdevices=$WINEPREFIX/dosdevices
start_linked_emulator "$emulator" "$dosdevices/com7" "$work/emulator"

"$mingw-gcc" -std=c99 -O2 -Wall -Wextra -Werror -I"$top/include" -I"$source_dir/examples/host" -o "$shop/cycle-host.exe" \
    "$source_dir/tests/package/cycle_host.c" "$top/lib/libziduve.dll.a" -lversion
cp "$source_dir/examples/cfe-venda.xml" "$shop/venda.xml"
cp "$source_dir/examples/cfe-cancelamento.xml" "$shop/cancelamento.xml"
# The emitter of the sample sale is the taxpayer to activate.
cnpj=$(tr -d '\r\n' <"$shop/venda.xml" | sed -n 's:.*<emit>[[:space:]]*<CNPJ>\([0-9]*\)</CNPJ>.*:\1:p')
[[ -n $cnpj ]] || fail "no emitter CNPJ in examples/cfe-venda.xml"
code=31415926
status=0
out=$(cd "$shop" && ZIDUVE_CODIGO_ATIVACAO=$code timeout 300 "$wine_loader" cycle-host.exe "$cnpj" 35 venda.xml \
    cancelamento.xml </dev/null 2>&1) || status=$?
out=$(tr -d '\r' <<<"$out")
echo "$out"
(( status == 0 )) || fail "the cycle exited with $status"
copyright=$(grep -m1 '^Copyright [0-9]* ' "$source_dir/NOTICE")
for line in "fixed: file $version.0 product $version.0" "FileVersion: $version" "ProductVersion: $version" \
            "LegalCopyright: $copyright" "OriginalFilename: ziduve.dll"; do
    grep -qxF "$line" <<<"$out" || fail "version resource: no \"$line\""
done
grep -q '^FileDescription: .*SAT-CF-e' <<<"$out" || fail "version resource: no description"
grep -Eq '^chave: CFe[0-9]{44}$' <<<"$out" || fail "no access key from the sale"

log=$(cat "$shop/sat.log")
for command in ConsultarSAT AtivarSAT EnviarDadosVenda CancelarUltimaVenda ConsultarStatusOperacional ExtrairLogs; do
    grep -q "|LIB-SAT|info|$command:[0-9]* " <<<"$log" || fail "sat.log has no request of $command"
    grep -q "|SAT-LIB|info|$command:[0-9]* " <<<"$log" || fail "sat.log has no reply to $command"
done
! grep -q "$code" <<<"$log" || fail "the activation code is in sat.log"
! grep -q '|erro|' <<<"$log" || fail "sat.log has failures: $(grep '|erro|' <<<"$log")"

# ---- ziduve.exe: the diagnosis and the cycle against a fresh emulator ------
stop_pty_peer "$emulator_pid"
start_linked_emulator "$emulator" "$dosdevices/com9" "$work/emulator9"
tool=$work/tool
mkdir "$tool"
cp "$top/bin/ziduve.exe" "$top/bin/ziduve.dll" "$build/tests/win32/iniparser.dll" "$top/vezivevi.ini" "$tool/"
sed -i 's/^PORT = AUTO\r$/PORT = COM9\r/' "$tool/vezivevi.ini"
cp "$source_dir/examples/cfe-venda.xml" "$tool/venda.xml"
# ziduve.exe CMD ARGS...: in the shop folder, the code in its variable;
# output (CR dropped) in $out, status in $status.
ziduve() {
    status=0
    out=$(cd "$tool" && ZIDUVE_CODIGO_ATIVACAO=$code timeout 120 "$wine_loader" ziduve.exe "$@" </dev/null 2>&1) ||
        status=$?
    out=$(tr -d '\r' <<<"$out")
}
expect_status() { (( status == $1 )) || fail "ziduve.exe $2 exited with $status, not $1: $out"; }
ziduve diagnostico
expect_status 0 diagnostico
grep -q '^OK    ConsultarSAT: o SAT respondeu 08000' <<<"$out" || fail "ziduve.exe diagnostico: $out"
! grep -q '^ERRO' <<<"$out" || fail "ziduve.exe diagnostico: $out"
ziduve ConsultarSAT --json
expect_status 0 "ConsultarSAT --json"
python3 -c 'import json,sys; j=json.loads(sys.argv[1]); assert j["comando"]=="ConsultarSAT" and j["campos"]["EEEEE"]=="08000"' \
    "$out" || fail "ConsultarSAT --json: $out"
ziduve AtivarSAT --subComando 1 --CNPJ "$cnpj" --cUF 35 --campos
expect_status 0 AtivarSAT
ziduve EnviarDadosVenda --dadosVenda @venda.xml --campos --salvar cfe
expect_status 0 EnviarDadosVenda
key=$(sed -n 's/^chaveConsulta: //p' <<<"$out")
[[ $key =~ ^CFe[0-9]{44}$ ]] || fail "EnviarDadosVenda: no key: $out"
[[ -s $tool/cfe/$key.xml ]] || fail "the sale's CF-e was not saved as cfe/$key.xml: $out"
sed "s/chCanc=\"[^\"]*\"/chCanc=\"$key\"/" "$source_dir/examples/cfe-cancelamento.xml" >"$tool/cancelamento.xml"
ziduve CancelarUltimaVenda --chave "$key" --dadosCancelamento @cancelamento.xml --salvar cfe
expect_status 0 CancelarUltimaVenda
ls "$tool"/cfe/CFe*-cancelamento.xml >/dev/null 2>&1 || fail "the cancellation was not saved: $out"
ziduve ConsultarStatusOperacional --campos
expect_status 0 ConsultarStatusOperacional
grep -q '^EEEEE: 10000$' <<<"$out" || fail "ConsultarStatusOperacional --campos: $out"
ziduve ExtrairLogs --salvar cfe
expect_status 0 ExtrairLogs
ls "$tool"/cfe/sat-log-*.txt >/dev/null 2>&1 || fail "the device's log was not saved: $out"
# A device error code is exit 1; the code never shows.
ziduve ConsultarStatusOperacional --codigoDeAtivacao 99999999
expect_status 1 "ConsultarStatusOperacional with a wrong code"
! grep -q 99999999 <<<"$out" || fail "a message shows the code: $out"
log=$(cat "$tool/sat.log")
for command in ConsultarSAT AtivarSAT EnviarDadosVenda CancelarUltimaVenda ConsultarStatusOperacional ExtrairLogs; do
    grep -q "|SAT-LIB|info|$command:[0-9]* " <<<"$log" || fail "ziduve.exe: sat.log has no reply to $command"
done
! grep -q "$code" <<<"$log" || fail "ziduve.exe: the activation code is in sat.log"
echo "ziduve.exe ($bits bits): diagnostico all OK, the cycle on COM9 (key $key), documents and log saved"

wineserver -w 2>/dev/null || true
echo "$name.zip: contents, both names, both import libraries, the sample configuration read, the whole cycle on COM7," \
    "ziduve.exe's diagnosis and cycle on COM9"
