#!/usr/bin/env bash
# Installs the Debian packages that a task needs, only those that are
# missing, saying what each group is for.
#
#   scripts/install-deps.sh [--demo|--test|--windows] [--print]
#     --demo     what scripts/demo.sh and the README's quick starts need: the
#                compiler and the libraries of the library, the tool, the
#                emulator and the hub (about 140 MiB on a fresh Debian 12)
#     --test     that and the test toolchain: GoogleTest, umockdev, clang's
#                sanitizers, valgrind, the packaging checks, Prometheus and
#                Chromium (the default, as scripts/test.sh needs it)
#     --windows  that and the mingw-w64 cross toolchains and wine (32- and
#                64-bit), and the LLVM tools that make and check the MSVC
#                import libraries
#     --print    only lists each group's packages, installed or not, one
#                group a line ("reason: package ..."), and installs nothing
set -euo pipefail

# One group a line: "level|reason|packages". A level takes the groups of
# the levels before it.
groups=(
    "demo|compilar|build-essential cmake pkg-config"
    "demo|a biblioteca (compressão, leitura do vezivevi.ini)|zlib1g-dev libiniparser-dev"
    "demo|as linhas de comando do ziduve, do emulador e do hub|libcli11-dev"
    "demo|o emulador (XML do CF-e e a sua assinatura)|libpugixml-dev libssl-dev libxml2-dev libxmlsec1-dev"
    "demo|o hub (HTTPS, JSON, diário SQLite, zip do arquivo de CF-e)|libcpp-httplib-dev libbrotli-dev nlohmann-json3-dev libsqlite3-dev libminizip-dev"
    "demo|os comandos do guia rápido do hub (certificado TLS, chamadas HTTP)|openssl curl"
    "test|os testes e as medições de desempenho|libgtest-dev libgmock-dev libbenchmark-dev"
    "test|a descoberta de dispositivos USB simulados|umockdev udev"
    "test|o build com AddressSanitizer, UBSan e libFuzzer|clang-14 libclang-rt-14-dev"
    "test|a verificação de memória das execuções longas|valgrind"
    "test|a contagem de syncs do hub nas medições de desempenho|linux-perf"
    "test|a conferência das assinaturas e do diário nos testes|xmlsec1 sqlite3"
    "test|os pacotes Debian, o lintian e as páginas de manual|dpkg-dev file lintian help2man"
    "test|a verificação da unit systemd do hub|systemd"
    "test|as regras de alerta (promtool) e a página de estado num navegador|prometheus chromium"
    "test|a verificação dos scripts de shell e do formato do código|shellcheck clang-format-14"
    "windows|as DLLs de Windows: compiladores cruzados mingw-w64|g++-mingw-w64-i686 binutils-mingw-w64-i686 libz-mingw-w64-dev g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64"
    "windows|os testes das DLLs sob wine, 32 e 64 bits|wine wine32:i386 wine64"
    "windows|as bibliotecas de importação MSVC e os zips|llvm-14 lld-14 unzip"
)

level="test"
print_only=0
for arg in "$@"; do
    case $arg in
    --demo) level=demo ;;
    --test) level="test" ;;
    --windows) level=windows ;;
    --print) print_only=1 ;;
    *)
        echo "install-deps.sh: opção desconhecida: $arg (use --demo, --test, --windows ou --print)" >&2
        exit 2
        ;;
    esac
done

# The levels a choice takes, in order.
case $level in
demo) levels="demo" ;;
test) levels="demo test" ;;
windows) levels="demo test windows" ;;
esac

is_installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for g in "${groups[@]}"; do
    IFS='|' read -r group_level reason packages <<<"$g"
    [[ " $levels " == *" $group_level "* ]] || continue
    if ((print_only)); then
        echo "$reason: $packages"
        continue
    fi
    wanted=()
    for p in $packages; do is_installed "$p" || wanted+=("$p"); done
    ((${#wanted[@]} == 0)) && continue
    echo "install-deps.sh: para $reason: ${wanted[*]}"
    missing+=("${wanted[@]}")
done
((print_only)) && exit 0
if ((${#missing[@]} == 0)); then
    echo "install-deps.sh: nada a instalar ($level)"
    exit 0
fi

run_as_root=()
if ((EUID != 0)); then
    command -v sudo >/dev/null ||
        { echo "install-deps.sh: execute como root (su -c 'scripts/install-deps.sh --$level'): não há sudo" >&2; exit 1; }
    run_as_root=(sudo)
fi
if [[ $level == windows ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${run_as_root[@]}" dpkg --add-architecture i386
fi
echo "install-deps.sh: instalando ${#missing[@]} pacote(s) com apt-get"
export DEBIAN_FRONTEND=noninteractive
"${run_as_root[@]}" apt-get update -qq
"${run_as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
