#!/usr/bin/env bash
# A shop's cycle against the bundled SAT emulator, through the command-line
# tool: query, activation, sale, cancellation of that sale, operational
# status and log extraction. Installs what is missing, builds the library,
# the command-line tool, the emulator and the hub into build/ (the README's
# quick starts use them from there), works in out/demo/ (configuration,
# log sat.log, device state, documents).
#
#   scripts/demo.sh
#   ZIDUVE_CODIGO_ATIVACAO=... DEMO_CUF=35 scripts/demo.sh
#
# Exits non-zero when any step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# The activation code travels in the environment, never on a command line.
export ZIDUVE_CODIGO_ATIVACAO="${ZIDUVE_CODIGO_ATIVACAO:-12345678}"
cuf="${DEMO_CUF:-35}"

if [[ -t 1 ]]; then bold=$'\033[1m' plain=$'\033[0m'; else bold="" plain=""; fi
step() { printf '\n%s==> %s%s\n' "$bold" "$*" "$plain"; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }

step "Dependências do demo (as dos testes: scripts/install-deps.sh --test)"
scripts/install-deps.sh --demo

step "Compilação em build/: biblioteca, ziduve, ziduve-emulator e ziduve-hub"
# Without GoogleTest (not part of the demo's packages) the tests are left
# out of the tree; once it is installed, a tree configured here gets them
# back with cmake -S . -B build -DZIDUVE_BUILD_TESTS=ON.
tests=()
dpkg-query -W -f='${Status}' libgtest-dev 2>/dev/null | grep -q 'install ok installed' || tests=(-DZIDUVE_BUILD_TESTS=OFF)
cmake -S . -B build "${tests[@]}" >/dev/null
cmake --build build -j "$(nproc)" --target ziduve ziduve_cli ziduve-emulator ziduve-hub
ziduve="$root/build/tools/cli/ziduve"
emulator="$root/build/tools/emulator/ziduve-emulator"
[[ -x $ziduve && -x $emulator ]] || fail "programas não encontrados em build/"

work="$root/out/demo"
docs="$work/documentos"
rm -rf "$work"
mkdir -p "$work"
cd "$work"

step "Emulador do SAT"
emulator_pid=""
stop_emulator() {
    if [[ -n $emulator_pid ]] && kill -0 "$emulator_pid" 2>/dev/null; then
        kill "$emulator_pid" 2>/dev/null || true
        wait "$emulator_pid" 2>/dev/null || true
    fi
}
trap stop_emulator EXIT
trap 'exit 130' INT TERM

"$emulator" --state "$work/estado-sat" >"$work/emulador.out" 2>"$work/emulador.err" &
emulator_pid=$!
# The emulator prints the path of its terminal once it is ready.
port=""
for _ in $(seq 100); do
    port=$(grep -m1 '^/dev/' "$work/emulador.out" 2>/dev/null || true)
    [[ -n $port ]] && break
    kill -0 "$emulator_pid" 2>/dev/null || { cat "$work/emulador.err" >&2; fail "o emulador terminou"; }
    sleep 0.1
done
[[ -n $port ]] || fail "o emulador não informou a porta"
echo "porta do SAT emulado: $port"

# Our own configuration: the emulator's port, the library's log in sat.log (its keys
# and values held to the library's table by tests/utils/test_settings_table.cpp).
cat >vezivevi.ini <<EOF
[DEBUG]
LOG_ENABLE = 1
LOG_LEVEL = 1
LOG_FILE = sat.log

[DEVICE]
PORT = "$port"
KEEP_OPEN = 1
EOF
echo "configuração: $work/vezivevi.ini (log em $work/sat.log)"

# Runs one command of the tool; what it prints (the reply, and on stderr
# where it saved documents) also goes to out/demo/<name>.txt.
run() {
    local name=$1
    shift
    step "ziduve $*"
    local status=0
    "$ziduve" "$@" 2>&1 | tee "$work/$name.txt" || status=$?
    (( status == 0 )) || fail "$1 terminou com o código $status"
}

# The emitter's CNPJ of the sample sale is the one to activate.
flat_sale=$(tr -d '\r\n' <"$root/examples/cfe-venda.xml")
cnpj=$(sed -n 's:.*<emit>[[:space:]]*<CNPJ>\([0-9]*\)</CNPJ>.*:\1:p' <<<"$flat_sale")
[[ -n $cnpj ]] || fail "CNPJ do emitente não encontrado em examples/cfe-venda.xml"

run consultar ConsultarSAT
run ativar AtivarSAT --subComando 1 --CNPJ "$cnpj" --cUF "$cuf" --campos
run venda EnviarDadosVenda --dadosVenda "@$root/examples/cfe-venda.xml" --campos --salvar "$docs"

key=$(sed -n 's/^chaveConsulta: //p' "$work/venda.txt")
[[ $key =~ ^(CFe)?[0-9]{44}$ ]] || fail "chave de consulta inválida na resposta da venda: '$key'"
[[ $key == CFe* ]] || key="CFe$key"
sed "s/chCanc=\"[^\"]*\"/chCanc=\"$key\"/" "$root/examples/cfe-cancelamento.xml" >"$work/cancelamento.xml"
grep -q "chCanc=\"$key\"" "$work/cancelamento.xml" || fail "atributo chCanc não encontrado em examples/cfe-cancelamento.xml"

run cancelar CancelarUltimaVenda --chave "$key" --dadosCancelamento "@$work/cancelamento.xml" --campos \
    --salvar "$docs"
run status ConsultarStatusOperacional --campos
run logs ExtrairLogs --campos --salvar "$docs"

step "Documentos salvos em $docs"
ls -l "$docs"
echo
echo "log da biblioteca: $work/sat.log ($(wc -l <"$work/sat.log") linhas)"
step "Demonstração concluída"
echo "programas em build/: build/src/libziduve.so, build/tools/cli/ziduve,"
echo "build/tools/emulator/ziduve-emulator, build/tools/hub/ziduve-hub"
