#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only those
# that are missing. Usage: scripts/install-deps.sh [--windows]
#   --windows  also the mingw-w64 cross toolchains and wine (32- and 64-bit),
#              and the LLVM tools that make and check the MSVC import libraries
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    zlib1g-dev libiniparser-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libcli11-dev libpugixml-dev
    umockdev
    clang-14 libclang-rt-14-dev
    valgrind linux-perf
    libssl-dev openssl libxml2-dev libxmlsec1-dev xmlsec1
    libcpp-httplib-dev libbrotli-dev nlohmann-json3-dev libsqlite3-dev sqlite3 libminizip-dev
    dpkg-dev file lintian udev help2man systemd curl
    prometheus chromium
)
windows_packages=(
    g++-mingw-w64-i686 binutils-mingw-w64-i686 libz-mingw-w64-dev
    g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
    wine wine32:i386 wine64
    llvm-14 lld-14 unzip
)

want_windows=0
[[ "${1:-}" == "--windows" ]] && want_windows=1

missing=()
is_installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}
for p in "${packages[@]}"; do is_installed "$p" || missing+=("$p"); done
if (( want_windows )); then
    for p in "${windows_packages[@]}"; do is_installed "$p" || missing+=("$p"); done
fi
(( ${#missing[@]} == 0 )) && exit 0

sudo=""
if (( EUID != 0 )); then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
if (( want_windows )) && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
