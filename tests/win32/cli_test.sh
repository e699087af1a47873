#!/usr/bin/env bash
# ziduve.exe under wine, in shop folders as a Windows user lays them out
# (the tool, ziduve.dll and iniparser.dll in one folder, vezivevi.ini in the
# current one), each set up with one fault that `ziduve.exe diagnostico`
# must name:
#   no vezivevi.ini; one that the reader refuses; typos in it (the shared
#   settings table's checks), a port name too long; a ziduve.dll of the other
#   width; no iniparser.dll, one of the other width, one without iniparser
#   4's functions; --host with a program of each width; the emulator on a
#   COM port (all OK, and --json); a port that another program holds without
#   sharing; the emulator silent.
# Also: accents intact on wine's console, a failed command's likely cause,
# and the close-out (encerramento, arquivo) with the signatures it cannot
# check named as unchecked per document. And --hub
# through a real ziduve-hub on 127.0.0.1: its plain compatibility mode and
# TLS with --hub-ca (another hub's certificate and a wrong name refused), a
# refused connection named.
# Usage: cli_test.sh win32|win64 CROSS_BUILD_DIR EMULATOR [HUB]
#   CROSS_BUILD_DIR holds ziduve.exe, ziduve.dll, the tests' iniparser.dll
#   and port_holder.exe, and the wine prefix (WINEPREFIX, set up by
#   scripts/windows.sh); EMULATOR is a native ziduve-emulator, HUB a native
#   ziduve-hub (default: the one of EMULATOR's build tree).
set -euo pipefail
arch=$1 build=$(realpath "$2") emulator=$(realpath "$3")
hub=$(realpath "${4:-$(dirname "$emulator")/../hub/ziduve-hub}")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
case "$arch" in
    win32) mingw=i686-w64-mingw32 other=x86_64-w64-mingw32 bits=32 other_bits=64
           wine_loader=wine ;;
    win64) mingw=x86_64-w64-mingw32 other=i686-w64-mingw32 bits=64 other_bits=32
           wine_loader=$(command -v wine64 || echo /usr/lib/wine/wine64) ;;
    *) echo "usage: $0 win32|win64 CROSS_BUILD_DIR EMULATOR" >&2; exit 2 ;;
esac
: "${WINEPREFIX:?set by scripts/windows.sh}"
dosdevices=$WINEPREFIX/dosdevices

work=$(mktemp -d /tmp/zd-cli-XXXXXX)
emulator_pid="" holder_pid="" hub_pid="" hub_emulator_pid="" port_dir=""
source "$source_dir/tests/win32/pty_peer.sh"
stop_emulator() {
    stop_pty_peer "$emulator_pid"
    emulator_pid=""
}
cleanup() {
    exec 4>&- 2>/dev/null || true
    local pid
    for pid in $hub_pid $hub_emulator_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [[ -n $holder_pid ]]; then wait "$holder_pid" 2>/dev/null || true; fi
    stop_emulator
    rm -f "$dosdevices/com7" "$dosdevices/com8"
    rm -rf "$work" ${port_dir:+"$port_dir"}
}
trap cleanup EXIT
fail() { echo "FAILED ($arch): $*" >&2; exit 1; }

# shop NAME: a folder with the tool, the DLL and the tests' iniparser.dll.
shop() {
    local dir=$work/$1
    mkdir -p "$dir"
    cp "$build/tools/cli/ziduve.exe" "$build/src/ziduve.dll" "$build/tests/win32/iniparser.dll" "$dir/"
    echo "$dir"
}
# run DIR ARGS...: ziduve.exe in DIR; output (CR dropped) in $out, status in $status.
run() {
    local dir=$1
    shift
    status=0
    # Into a file, not a pipe: wine's own processes, started by the first
    # program, inherit the output and would hold a pipe open until the
    # wine server leaves, seconds later.
    (cd "$dir" && timeout 120 "$wine_loader" ziduve.exe "$@" </dev/null >"$work/run.out" 2>&1) || status=$?
    out=$(tr -d '\r' <"$work/run.out")
}
expect_line() {  # a line of $out that begins with the given text
    awk -v s="$1" 'index($0, s) == 1 { found = 1 } END { exit !found }' <<<"$out" || fail "$2: no line \"$1\" in:
$out"
}
# module KIND PREFIX FILE: the empty module as a DLL or a program.
module() {
    local flags=()
    [[ $1 == dll ]] && flags=(-shared)
    "$2-gcc" "${flags[@]}" -O2 -o "$3" "$source_dir/tests/win32/empty_module.c"
}

# ---- The help and the console --------------------------------------------------
dir=$(shop console)
run "$dir" --help
{ (( status == 0 )) && grep -q '^  diagnostico ' <<<"$out"; } || fail "--help: $status $out"
{ grep -q -e '^  --hub ' <<<"$out" && grep -q -e '^  --hub-ca ' <<<"$out" && grep -q '^  ultimaresposta ' <<<"$out"; } ||
    fail "--help does not offer --hub: $out"
{ grep -q '^  encerramento ' <<<"$out" && grep -q '^  arquivo ' <<<"$out"; } || fail "--help lacks the close-out: $out"
# Wine's console on a terminal turns each byte of the C runtime's writes
# into a character: the tool's accents show intact only through the console's
# own text API.
screen=$(cd "$dir" && { LANG=C.UTF-8 timeout 120 script -qec "$wine_loader ziduve.exe ConsultarSAT --sessao abc" /dev/null ||
    true; } | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' | tr -d '\r')
grep -q 'inválido' <<<"$screen" || fail "accents garbled on the console: $screen"
grep -q 'número inteiro esperado' <<<"$screen" || fail "accents garbled on the console: $screen"
# Accented file and folder names, typed as UTF-8, reach Windows whole.
printf 'COM5' >"$dir/porta_ç.txt"
run "$dir" SetPortaSAT --porta @porta_ç.txt
[[ $status == 2 && $out == -1 ]] || fail "@porta_ç.txt was not read: $status $out"
ZIDUVE_CODIGO_ATIVACAO=12345678 run "$dir" ExtrairLogs --salvar relatórios
[[ -d "$dir/relatórios" ]] || fail "--salvar relatórios made no such folder: $(ls "$dir")"
echo "console: accents intact, in names too"

# ---- No vezivevi.ini ----------------------------------------------------------
run "$dir" diagnostico
(( status == 1 )) || fail "diagnostico without a device exited with $status"
expect_line "AVISO configuração: não há vezivevi.ini em" "no ini"
expect_line "OK    ziduve.dll: " "no ini"
expect_line "OK    iniparser.dll: " "no ini"
grep -q "^OK    ziduve.dll: .*, $bits bits, versão [0-9.]* (recurso de versão)" <<<"$out" || fail "version resource: $out"
expect_line "ERRO  ConsultarSAT: sem resposta do SAT" "no ini"
run "$dir" diagnostico --json
python3 - "$out" <<'EOF' || fail "diagnostico --json: $out"
import json, sys
j = json.loads(sys.argv[1])
assert list(j) == ["verificacoes", "sat_respondeu"] and j["sat_respondeu"] is False
for item in j["verificacoes"]:
    assert list(item) == ["verificacao", "estado", "mensagem", "o_que_fazer"], item
    assert item["estado"] in ("OK", "AVISO", "ERRO")
assert j["verificacoes"][0]["verificacao"] == "configuração"
EOF
echo "no vezivevi.ini: named; --json in shape"

# ---- A vezivevi.ini the reader refuses ---------------------------------------
printf '[DEVICE]\r\nPORT COM7\r\n' >"$dir/vezivevi.ini"
run "$dir" diagnostico
expect_line "ERRO  configuração: vezivevi.ini em" "bad ini"
grep -q "não vale: .*syntax error" <<<"$out" || fail "bad ini: the reader's complaint is not shown: $out"
# A typo in a key and a port name longer than the library opens, read with
# the library's settings table.
printf '[DEVICE]\r\nPROT = COM7\r\n[DEBUG]\r\nLOG_ENABLED = 1\r\n' >"$dir/vezivevi.ini"
run "$dir" diagnostico
expect_line "AVISO configuração: vezivevi.ini em" "typo"
expect_line "AVISO configuração: chave PROT desconhecida em [DEVICE]; quis dizer PORT?" "typo"
expect_line "AVISO configuração: chave LOG_ENABLED desconhecida em [DEBUG]; quis dizer LOG_ENABLE?" "typo"
printf '[DEVICE]\r\nPORT = COM_NAME_OF_TWENTY_CHARS\r\n' >"$dir/vezivevi.ini"
run "$dir" diagnostico
expect_line "ERRO  porta: a biblioteca não abre COM_NAME_OF_TWENTY_CHARS: o nome passa de 19 caracteres" "long port"
rm "$dir/vezivevi.ini"
echo "vezivevi.ini: the reader's refusal, typos and a port name too long named"

# ---- A ziduve.dll of the other width ----------------------------------------
dir=$(shop wrong-width-dll)
module dll "$other" "$dir/ziduve.dll"
run "$dir" diagnostico
(( status == 1 )) || fail "wrong-width ziduve.dll: diagnostico exited with $status"
expect_line "ERRO  ziduve.dll: " "wrong-width ziduve.dll"
grep -q "é de $other_bits bits .* e este ziduve.exe é de $bits bits" <<<"$out" || fail "wrong-width ziduve.dll: $out"
run "$dir" ConsultarSAT
(( status == 2 )) || fail "wrong-width ziduve.dll: ConsultarSAT exited with $status"
grep -q "não foi possível carregar a biblioteca .*(erro 193)" <<<"$out" || fail "loader's error not named: $out"
rm "$dir/ziduve.dll"
run "$dir" diagnostico
expect_line "ERRO  ziduve.dll: ziduve.dll não encontrada na pasta do ziduve.exe" "no ziduve.dll"
run "$dir" ConsultarSAT
{ (( status == 2 )) && grep -q "biblioteca ziduve.dll: não encontrada na pasta do ziduve.exe nem no caminho de busca" <<<"$out"; } ||
    fail "no ziduve.dll: ConsultarSAT: $status $out"
echo "ziduve.dll of $other_bits bits, and none: named by the diagnosis and by a command"

# ---- iniparser.dll missing, of the other width, without the functions --------
dir=$(shop no-iniparser)
rm "$dir/iniparser.dll"
printf '[DEVICE]\r\nPORT = COM7\r\n' >"$dir/vezivevi.ini"
run "$dir" diagnostico
expect_line "AVISO configuração: vezivevi.ini em" "no iniparser.dll"
grep -q "não pôde ser lido: iniparser.dll não encontrada" <<<"$out" || fail "no iniparser.dll: the settings: $out"
expect_line "ERRO  iniparser.dll: iniparser.dll não encontrada" "no iniparser.dll"
grep -q "^ERRO  biblioteca: a ziduve.dll não carrega: .*(erro 126) — o que fazer: falta uma DLL" <<<"$out" ||
    fail "no iniparser.dll: the loader's error: $out"
run "$dir" ConsultarSAT
{ (( status == 2 )) && grep -q "(erro 126)" <<<"$out"; } || fail "no iniparser.dll: ConsultarSAT: $status $out"
module dll "$other" "$dir/iniparser.dll"
run "$dir" diagnostico
grep -q "^ERRO  iniparser.dll: .* é de $other_bits bits e a ziduve.dll é de $bits bits" <<<"$out" ||
    fail "wrong-width iniparser.dll: $out"
module dll "$mingw" "$dir/iniparser.dll"
run "$dir" diagnostico
grep -q "^ERRO  iniparser.dll: .* não exporta as funções do iniparser 4 que a ziduve.dll usa: iniparser_load," <<<"$out" ||
    fail "iniparser.dll without its functions: $out"
echo "iniparser.dll: missing, of $other_bits bits, without its functions: each named"

# ---- --host -----------------------------------------------------------------
dir=$(shop host)
module exe "$other" "$dir/caixa-outro.exe"
module exe "$mingw" "$dir/caixa.exe"
run "$dir" diagnostico --host caixa-outro.exe
grep -q "^ERRO  programa: caixa-outro.exe é de $other_bits bits .* não carrega esta ziduve.dll de $bits bits" <<<"$out" ||
    fail "--host of the other width: $out"
run "$dir" diagnostico --host caixa.exe
expect_line "OK    programa: caixa.exe é de $bits bits e carrega esta ziduve.dll" "--host"
run "$dir" diagnostico --host ziduve.dll
expect_line "AVISO programa: ziduve.dll é uma DLL" "--host with a DLL"
echo "--host: a program of each width"

# ---- The emulator on COM7 -----------------------------------------------------
start_emulator() { start_linked_emulator "$emulator" "$dosdevices/com7" "$work/emulator" "$@"; }
dir=$(shop emulator)
printf '[DEVICE]\r\nPORT = COM7\r\nKEEP_OPEN = 1\r\n' >"$dir/vezivevi.ini"
start_emulator
run "$dir" diagnostico
(( status == 0 )) || fail "diagnostico against the emulator exited with $status: $out"
expect_line "OK    configuração: vezivevi.ini em" "emulator"
grep -q "PORT = COM7, KEEP_OPEN = 1" <<<"$out" || fail "emulator: settings not read: $out"
expect_line "OK    acesso: a porta COM7 abre e nenhum outro programa a usa" "emulator"
grep -q "^OK    ConsultarSAT: o SAT respondeu 08000 (SAT em Operação) em [0-9]* ms$" <<<"$out" || fail "emulator: $out"
! grep -q '^ERRO' <<<"$out" || fail "emulator: errors: $out"
run "$dir" diagnostico --json
python3 -c 'import json,sys; assert json.loads(sys.argv[1])["sat_respondeu"] is True' "$out" || fail "--json: $out"
echo "emulator on COM7: every check OK, ConsultarSAT answered"
stop_emulator

# ---- The close-out ------------------------------------------------------------------
# Two sales saved by ziduve.exe, imported into an archive with an accented
# name, closed out: every check but the signatures' made and said, exit 4;
# the manifest holds for sha256sum on Linux and the signatures for the
# Linux tool. Then a document with content that its key contradicts and a
# broken one: each named, and what was not checked said per document.
native_tool=$(dirname "$emulator")/../cli/ziduve
start_emulator --activate 12345678
dir=$(shop closeout)
cp "$source_dir/examples/cfe-venda.xml" "$dir/"
printf '[DEVICE]\r\nPORT = COM7\r\nKEEP_OPEN = 1\r\n' >"$dir/vezivevi.ini"
for _ in 1 2; do
    ZIDUVE_CODIGO_ATIVACAO=12345678 run "$dir" EnviarDadosVenda --dadosVenda @cfe-venda.xml --salvar pdv
    (( status == 0 )) || fail "sale for the close-out: $status $out"
done
archive="arquivo fiscal ção"
run "$dir" arquivo importar pdv --arquivo "$archive"
{ (( status == 0 )) && grep -q "^2 importado(s)" <<<"$out"; } || fail "arquivo importar: $status $out"
ZIDUVE_CODIGO_ATIVACAO=12345678 run "$dir" encerramento --arquivo "$archive"
(( status == 4 )) || fail "encerramento exited with $status, not 4 (signatures unchecked): $out"
expect_line "OK    transmissão: nenhum CF-e aguarda transmissão" "encerramento"
expect_line "OK    log: log do SAT salvo em $archive\\logs\\" "encerramento"
expect_line "AVISO arquivo: 2 documentos em $archive (2 vendas e 0 cancelamentos, de 1 SAT); chaves, nomes e sequência conferem, mas as assinaturas NÃO foram verificadas neste sistema" "encerramento"
(( $(grep -c "^AVISO assinatura: .*: XML, chave, nome e pasta conferem; assinatura não verificada neste sistema: use \`ziduve arquivo verificar\` no Linux" <<<"$out") == 2 )) ||
    fail "encerramento: not one line per document whose signature was not checked: $out"
expect_line "OK    série: o arquivo tem os CF-e 1 a 2 do SAT" "encerramento"
expect_line "OK    manifesto: $archive\\SHA256SUMS escrito com 3 arquivos" "encerramento"
grep -q "^[0-9]\. Confira as assinaturas, que este sistema não verifica" <<<"$out" || fail "no step to check the signatures: $out"
! grep -q "íntegro" <<<"$out" || fail "encerramento calls the archive sound: $out"
(cd "$dir/$archive" && sha256sum --quiet -c SHA256SUMS) || fail "the manifest written on Windows does not hold for sha256sum"
"$native_tool" arquivo verificar --arquivo "$dir/$archive" >"$work/linux-check" 2>&1 ||
    fail "the Linux tool finds the archive made on Windows unsound: $(cat "$work/linux-check")"
sales=("$dir/$archive"/*/*/CFe*.xml)
sed -i 's|<nCFe>000002</nCFe>|<nCFe>000005</nCFe>|' "${sales[1]}"
head -c 300 "${sales[0]}" >"$(dirname "${sales[0]}")/quebrado.xml"
run "$dir" arquivo verificar --arquivo "$archive"
(( status == 1 )) || fail "arquivo verificar of a damaged archive exited with $status: $out"
grep -q "/quebrado.xml: XML malformado: o documento acaba no meio de um elemento (linha [0-9]*, coluna " <<<"$out" ||
    fail "the broken document is not named: $out"
grep -q "/CFe[0-9]*.xml: chave [0-9]*, nCFe 000005: nCFe (000005) difere da chave (000002)$" <<<"$out" ||
    fail "the content its key contradicts is not named: $out"
grep -q "/CFe[0-9]*.xml: chave [0-9]*, nCFe 000001: XML, chave, nome e pasta conferem; assinatura não verificada neste sistema" <<<"$out" ||
    fail "the sound document's checks are not said: $out"
grep -q "/CFe[0-9]*.xml: chave [0-9]*, nCFe 000005: assinatura não verificada neste sistema" <<<"$out" ||
    fail "the changed document's unchecked signature is not said: $out"
grep -q "^ERRO: .* assinaturas não verificadas neste sistema (2 documento(s))" <<<"$out" || fail "summary: $out"
run "$dir" arquivo verificar --arquivo "$archive" --json
python3 - "$out" <<'EOF' || fail "arquivo verificar --json: $out"
import json, sys
j = json.loads(sys.argv[1])
assert j["completo_e_integro"] is False and j["assinaturas_verificadas"] is False, j
assert len(j["assinaturas_nao_verificadas"]) == 2, j
EOF
run "$dir" arquivo verificar --arquivo "$archive" --ac cadeia.pem
{ (( status == 2 )) && grep -q "^ziduve: --ac: a cadeia dos certificados não é conferida neste sistema" <<<"$out"; } ||
    fail "--ac on Windows: $status $out"
run "$dir" arquivo exportar --arquivo "$archive" --de 2020-01-01 --ate 2040-12-31 --saida periodo.zip
{ (( status == 2 )) && grep -q "^ziduve: exportar grava um zip, e o ziduve.exe para Windows não grava zips" <<<"$out"; } ||
    fail "exportar on Windows: $status $out"
echo "close-out: encerramento and arquivo say what they checked, signatures unchecked per document; manifest and signatures hold on Linux"
stop_emulator

# ---- The emulator silent --------------------------------------------------------
start_emulator --fault 'ConsultarSAT:silent:*'
run "$dir" diagnostico
(( status == 1 )) || fail "silent emulator: diagnostico exited with $status"
grep -q "^ERRO  ConsultarSAT: sem resposta do SAT: \"Timeout durante a comunicação com o SAT.\" em [0-9]* ms — o que fazer: o SAT não respondeu" <<<"$out" ||
    fail "silent emulator: $out"
echo "silent emulator: the timeout named"
stop_emulator

# ---- A port that another program holds ---------------------------------------
# Wine does not apply sharing modes to serial devices, so COM8 is a file
# that wine opens with Windows' sharing rules; port_holder.exe holds it as a
# point-of-sale program holds its port.
: >"$work/port-file"
ln -sfn "$work/port-file" "$dosdevices/com8"
printf '[DEVICE]\r\nPORT = COM8\r\nKEEP_OPEN = 1\r\n' >"$dir/vezivevi.ini"
mkfifo "$work/hold"
(cd "$work" && exec "$wine_loader" "$build/tests/win32/port_holder.exe" COM8 <"$work/hold" >"$work/hold.out" 2>&1) &
holder_pid=$!
exec 4>"$work/hold"
for _ in $(seq 200); do
    grep -q pronto "$work/hold.out" 2>/dev/null && break
    kill -0 "$holder_pid" 2>/dev/null || fail "port_holder.exe: $(cat "$work/hold.out")"
    sleep 0.05
done
grep -q pronto "$work/hold.out" || fail "port_holder.exe did not take COM8"
run "$dir" diagnostico
expect_line "ERRO  acesso: a porta COM8 está em uso por outro programa (violação de compartilhamento)" "port in use"
run "$dir" ConsultarSAT
(( status == 2 )) || fail "port in use: ConsultarSAT exited with $status"
[[ $(head -n 1 <<<"$out") == "Erro ao tentar abrir a porta" ]] || grep -qx "Erro ao tentar abrir a porta" <<<"$out" ||
    fail "port in use: $out"
grep -q "^ziduve: provável causa: a porta COM8 está em uso por outro programa (violação de compartilhamento)" <<<"$out" ||
    fail "port in use: no likely cause: $out"
exec 4>&-
wait "$holder_pid" 2>/dev/null || true
holder_pid=""
echo "port in use: the sharing violation named by the diagnosis and after a command"

# ---- Through a ziduve-hub on 127.0.0.1 -----------------------------------------
# The hub and its device are native: the emulator on a pseudo-terminal that
# the hub's library opens, the hub listening with TLS (checkout 1, by token)
# and in its compatibility mode (127.0.0.1 as checkout 2, no token).
hubdir=$work/hub
mkdir -p "$hubdir"
# Wine's crypt32 (8.0) refuses an ECDSA signature whose r or s is shorter
# than 32 bytes (about one certificate in 128; Windows takes them): the
# certificates are drawn again until both numbers are whole.
signature_whole() {  # CERTIFICATE
    local at
    at=$(openssl asn1parse -in "$1" | tail -1 | cut -d: -f1)
    openssl asn1parse -in "$1" -strparse "$at" | awk -F: '/INTEGER/ { if (length($NF) < 64) short = 1 } END { exit short }'
}
for name in hub other; do
    for _ in $(seq 20); do
        (cd "$hubdir" && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$name.key" \
            -out "$name.crt" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1) ||
            fail "openssl req failed"
        signature_whole "$hubdir/$name.crt" && continue 2
    done
    fail "no certificate with a whole signature in 20 draws"
done
entry=$(cd "$hubdir" && "$hub" --novo-token --saida token --papel administracao 2>/dev/null) || fail "no token"
echo codigo-do-hub-1 >"$hubdir/codigo"
printf '%s\n' "{\"escuta\": \"127.0.0.1:0\", \"tls\": {\"certificado\": \"hub.crt\", \"chave\": \"hub.key\"},
 \"tokens\": {\"1\": $entry}, \"compat\": {\"escuta\": \"127.0.0.1:0\", \"clientes\": {\"127.0.0.1\": 2}},
 \"codigo_ativacao_arquivo\": \"codigo\", \"diario\": {\"arquivo\": \"diario.db\"}}" >"$hubdir/hub.json"
# The library takes a port name of a few characters only: the link's path is short.
port_dir=$(mktemp -d /tmp/zdXXXX)
"$emulator" --activate codigo-do-hub-1 --link "$port_dir/sat" --write-ini "$hubdir" >"$hubdir/emulator.out" \
    2>"$hubdir/emulator.err" &
hub_emulator_pid=$!
for _ in $(seq 200); do
    [[ -s $hubdir/emulator.out && -f $hubdir/vezivevi.ini ]] && break
    kill -0 "$hub_emulator_pid" 2>/dev/null || fail "hub's emulator did not start: $(cat "$hubdir/emulator.err")"
    sleep 0.05
done
(cd "$hubdir" && exec "$hub" --config hub.json >hub.out 2>hub.err) &
hub_pid=$!
for _ in $(seq 400); do
    (( $(grep -c 'escutando ' "$hubdir/hub.out" 2>/dev/null || true) == 2 )) && break
    kill -0 "$hub_pid" 2>/dev/null || fail "ziduve-hub did not start: $(cat "$hubdir/hub.err")"
    sleep 0.05
done
tls_url=$(sed -n 's/^.*escutando \(https:.*\)$/\1/p' "$hubdir/hub.out")
plain_url=$(sed -n 's/^.*escutando \(http:.*\)$/\1/p' "$hubdir/hub.out")
[[ -n $tls_url && -n $plain_url ]] || fail "ziduve-hub did not listen: $(cat "$hubdir/hub.out" "$hubdir/hub.err")"
dir=$(shop checkout)
cp "$hubdir/hub.crt" "$hubdir/other.crt" "$hubdir/token" "$source_dir/examples/cfe-venda.xml" "$dir/"

# hub_cycle MODE OPTIONS...: a ConsultarSAT and a sale through the hub.
hub_cycle() {
    local mode=$1
    shift
    run "$dir" "$@" ConsultarSAT
    { (( status == 0 )) && grep -Eq '^[0-9]{6}\|08000\|SAT em Opera' <<<"$out"; } || fail "$mode: ConsultarSAT: $status $out"
    run "$dir" "$@" EnviarDadosVenda --dadosVenda @cfe-venda.xml --json
    { (( status == 0 )) && grep -q '"EEEEE": *"06000"' <<<"$out"; } || fail "$mode: sale: $status $out"
}
hub_cycle "plain" --hub "$plain_url" --caixa 2
hub_cycle "TLS" --hub "$tls_url" --hub-ca hub.crt --token @token --caixa 1
# Each sale done once, with its key.
(( $(grep -c 'metodo=enviardadosvenda .*codigo=06000' "$hubdir/hub.err") == 2 )) ||
    fail "the hub did not log two sales: $(cat "$hubdir/hub.err")"

# The certificate is checked: another hub's, and a name it is not valid for.
run "$dir" --hub "$tls_url" --hub-ca other.crt --token @token --caixa 1 ConsultarSAT
{ (( status == 2 )) && grep -q "não é de uma autoridade em que este caixa confia .*o arquivo other.crt de --hub-ca não é" <<<"$out"; } ||
    fail "another hub's certificate: $status $out"
run "$dir" --hub "${tls_url/127.0.0.1/localhost}" --hub-ca hub.crt --token @token --caixa 1 ConsultarSAT
{ (( status == 2 )) && grep -q "não vale para localhost: vale para IP:127.0.0.1" <<<"$out"; } ||
    fail "a name the certificate is not for: $status $out"
run "$dir" --hub "$tls_url" --hub-ca hub.crt --caixa 1 ConsultarSAT --json
{ (( status == 2 )) && grep -q '^{"comando":"ConsultarSAT","erro":".*pede o token deste caixa: use --token @ARQUIVO' <<<"$out"; } ||
    fail "no token: $status $out"
# A port where nothing listens: the hub's, once it has stopped.
kill "$hub_pid"
wait "$hub_pid" 2>/dev/null || true
hub_pid=""
run "$dir" --hub "$plain_url" --caixa 2 ConsultarSAT
{ (( status == 2 )) && grep -q "^ziduve: o hub em $plain_url recusou a conexão: nenhum programa escuta nessa porta" <<<"$out"; } ||
    fail "refused connection: $status $out"
echo "--hub: a status query and a sale, plain and over TLS with --hub-ca; wrong certificate, name, token and refused connection named"

wineserver -w 2>/dev/null || true
echo "ziduve.exe ($arch): every test bed named"
