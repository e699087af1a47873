#!/usr/bin/env bash
# The Debian packages as a point-of-sale developer installs them:
#   - lintian finds neither an error nor a warning in any of the three (its
#     other tags are shown);
#   - installed into a fresh root (dpkg --root, or unpacked with dpkg -x when
#     not run as root), each package holds its part: the library with its
#     SONAME and the udev rule, the development files, the tools;
#   - the example host builds against the installed libziduve-dev with
#     pkg-config and with CMake's find_package, and both builds run against
#     the emulator of ziduve-tools, loading the installed library;
#   - no installed program or library carries a RUNPATH or RPATH, and the
#     three programs have manual pages, as have vezivevi.ini(5),
#     ziduve-hub.json(5) and ziduve(3), which man shows without a warning;
#   - the sample vezivevi.ini, the README with its pages and the example host are under
#     /usr/share/doc, and the bash completion completes commands and options;
#   - the installed command-line tool talks to the same emulator;
#   - the hub's systemd unit runs the installed program, passes
#     systemd-analyze verify and rates below 4.0 in systemd-analyze security;
#   - udev applies the installed rule (udev_rule_test.sh).
# Usage: deb_install_test.sh PACKAGE_DIR
set -euo pipefail
packages=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
step() { echo "--- $*"; }

one() {
    # $1 is a pattern (the runtime package's name holds the SONAME).
    # shellcheck disable=SC2206
    local found=("$packages"/$1_*.deb)
    { (( ${#found[@]} == 1 )) && [[ -f ${found[0]} ]]; } || fail "expected one $1 package in $packages"
    echo "${found[0]}"
}
runtime=$(one 'libziduve[0-9]*')
dev=$(one libziduve-dev)
tools=$(one ziduve-tools)
version=$(dpkg-deb -f "$runtime" Version)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=usr/lib/$multiarch

# ---- lintian --------------------------------------------------------------
step "lintian"
lintian_out=$(lintian "$runtime" "$dev" "$tools" 2>&1 | grep -v 'running with root privileges' || true)
[[ -z $lintian_out ]] || echo "$lintian_out"
grep -q '^[EW]: ' <<<"$lintian_out" && fail "lintian reports errors or warnings"

# ---- Control data ---------------------------------------------------------
step "control data"
[[ $(dpkg-deb -f "$runtime" Package) == libziduve${version%%.*} ]] || fail "runtime package not named after the SONAME"
for package in "$dev" "$tools"; do
    dpkg-deb -f "$package" Depends | grep -q "libziduve${version%%.*} (= $version)" ||
        fail "$(basename "$package") does not depend on this version of the library"
done
dpkg-deb -f "$runtime" Depends | grep -q libiniparser || fail "libziduve has no dependency on iniparser (dpkg-shlibdeps)"
dpkg-deb -I "$runtime" shlibs | grep -qx "libziduve ${version%%.*} libziduve${version%%.*} (>= $version)" ||
    fail "libziduve has no shlibs entry"
dpkg-deb -I "$runtime" triggers | grep -qx 'activate-noawait ldconfig' || fail "libziduve does not trigger ldconfig"

# ---- A fresh root ---------------------------------------------------------
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
if (( EUID == 0 )); then
    step "dpkg --root $root"
    # The root has no libc or udev to depend on; the maintainer scripts run
    # here with DPKG_ROOT set and must leave the machine's udev alone.
    dpkg --root="$root" --force-depends --force-script-chrootless --log=/dev/null \
        -i "$runtime" "$dev" "$tools" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }
    status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Package} ${Status}\n')
    for package in libziduve${version%%.*} libziduve-dev ziduve-tools; do
        grep -qx "$package install ok installed" <<<"$status" || fail "$package not installed: $status"
    done
else
    step "dpkg -x into $root"
    for package in "$runtime" "$dev" "$tools"; do dpkg -x "$package" "$root"; done
fi

# Each file in its package.
in_package() { dpkg-deb -c "$1" | awk '{print $6}' | grep -qx "./$2" || fail "$2 is not in $(basename "$1")"; }
in_package "$runtime" "$libdir/libziduve.so.$version"
in_package "$runtime" "$libdir/libziduve.so.${version%%.*}"
in_package "$runtime" usr/lib/udev/rules.d/60-ziduve.rules
in_package "$runtime" "usr/share/doc/libziduve${version%%.*}/README.Debian"
in_package "$dev" "$libdir/libziduve.so"
in_package "$dev" usr/include/ziduve.h
in_package "$dev" usr/include/ziduve_version.h
in_package "$dev" "$libdir/pkgconfig/ziduve.pc"
in_package "$dev" "$libdir/cmake/ziduve/ziduveConfig.cmake"
in_package "$tools" usr/bin/ziduve
in_package "$tools" usr/bin/ziduve-emulator
in_package "$tools" usr/bin/ziduve-hub
in_package "$tools" usr/lib/systemd/system/ziduve-hub.service
in_package "$tools" usr/share/ziduve-tools/prometheus/ziduve-alerts.yml
for program in ziduve ziduve-emulator ziduve-hub; do
    in_package "$tools" "usr/share/man/man1/$program.1.gz"
    # The page's synopsis names its program (help2man ran the right one).
    zcat "$root/usr/share/man/man1/$program.1.gz" | grep -q "^$program \\\\- " || fail "$program.1 is not the page of $program"
done
# The pages of the settings files and of the C interface, as man shows
# them from the installed root; the docs; the bash completion, which
# completes the installed tool's commands and options.
in_package "$tools" usr/share/man/man5/vezivevi.ini.5.gz
in_package "$tools" usr/share/man/man5/ziduve-hub.json.5.gz
in_package "$dev" usr/share/man/man3/ziduve.3.gz
for page in man5/vezivevi.ini.5 man5/ziduve-hub.json.5 man3/ziduve.3; do
    shown=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/$page.gz" 2>&1 >/dev/null) || fail "man $page: $shown"
    [[ -z $shown ]] || fail "man $page warns: $shown"
done
MANPATH="$root/usr/share/man" MANWIDTH=80 man 5 vezivevi.ini | grep -q "LOG_ENABLE" || fail "man 5 vezivevi.ini"
MANPATH="$root/usr/share/man" MANWIDTH=80 man 3 ziduve | grep -q "GeraNumeroSessao" || fail "man 3 ziduve"
in_package "$tools" usr/share/doc/ziduve-tools/examples/vezivevi.ini
in_package "$tools" usr/share/doc/ziduve-tools/examples/ziduve-hub-emulador.conf
in_package "$tools" usr/share/doc/ziduve-tools/README.md.gz
in_package "$tools" usr/share/doc/ziduve-tools/tools/hub/README.md.gz
in_package "$tools" usr/share/doc/ziduve-tools/docs/configuration.md.gz
in_package "$dev" usr/share/doc/libziduve-dev/examples/host/sat_host.c
in_package "$tools" usr/share/bash-completion/completions/ziduve
completed=$(bash -c 'source "$1"; COMP_WORDS=(ziduve EnviarDados); COMP_CWORD=1; _ziduve; echo "${COMPREPLY[*]}"
    COMP_WORDS=(ziduve EnviarDadosVenda --dados); COMP_CWORD=2; _ziduve; echo "${COMPREPLY[*]}"' \
    _ "$root/usr/share/bash-completion/completions/ziduve")
[[ $completed == $'EnviarDadosVenda\n--dadosVenda' ]] || fail "bash completion gives: $completed"
# Found through the system's search path alone, as the tool's local
# commands load the library by its SONAME.
for package in "$runtime" "$dev" "$tools"; do
    while read -r file; do
        [[ $(head -c 4 "$root/$file" | od -An -c | tr -d ' ') == 177ELF ]] || continue
        ! readelf -d "$root/$file" | grep -Eq '\((RUNPATH|RPATH)\)' ||
            fail "$file carries a search path: $(readelf -d "$root/$file" | grep -E 'RUNPATH|RPATH')"
    done < <(dpkg-deb -c "$package" | awk '$1 ~ /^-/ {print substr($6, 3)}')
done
readelf -d "$root/$libdir/libziduve.so.$version" | grep -q "SONAME.*\[libziduve.so.${version%%.*}\]" ||
    fail "the library's SONAME is not libziduve.so.${version%%.*}"
grep -q dialout "$root/usr/share/doc/libziduve${version%%.*}/README.Debian" || fail "README.Debian says nothing of dialout"
grep -qx "#define ZIDUVE_VERSION \"$version\"" "$root/usr/include/ziduve_version.h" ||
    fail "ziduve_version.h is not that of $version"
grep -qx 'License: Apache-2.0' "$root/$libdir/pkgconfig/ziduve.pc" || fail "ziduve.pc has no SPDX license"
# A distribution's paths: the prefix itself, everything else under it.
grep -qx 'prefix=/usr' "$root/$libdir/pkgconfig/ziduve.pc" || fail "ziduve.pc: $(grep prefix= "$root/$libdir/pkgconfig/ziduve.pc")"
! grep -q pcfiledir "$root/$libdir/pkgconfig/ziduve.pc" || fail "ziduve.pc names paths relative to itself"
grep -q 'ziduve_LICENSE "Apache-2.0"' "$root/$libdir/cmake/ziduve/ziduveConfig.cmake" || fail "CMake package has no SPDX license"

# ---- The example host against the installed development package ---------
cp -r "$source_dir/examples/host" "$work/host-pkgconfig"
cp -r "$source_dir/examples/host" "$work/host-cmake"
step "example host with pkg-config"
# Only the fresh root's pkg-config files, their paths taken inside it.
PKG_CONFIG_LIBDIR=$root/$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root make -C "$work/host-pkgconfig" CFLAGS="-O2 -Wall -Wextra -Werror" >/dev/null
step "example host with find_package"
cmake -S "$work/host-cmake" -B "$work/host-cmake/build" -DCMAKE_PREFIX_PATH="$root/usr" \
    -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
grep -qx "ziduve_DIR:PATH=$root/$libdir/cmake/ziduve" "$work/host-cmake/build/CMakeCache.txt" ||
    fail "find_package took ziduve from elsewhere: $(grep ziduve_DIR "$work/host-cmake/build/CMakeCache.txt")"
cmake --build "$work/host-cmake/build" >/dev/null

export LD_LIBRARY_PATH=$root/$libdir
for host in "$work/host-pkgconfig/sat-host" "$work/host-cmake/build/sat-host"; do
    step "run $host"
    # Read whole first: grep -q leaving early would cut ldd off (SIGPIPE,
    # a failure under pipefail).
    loaded=$(ldd "$host")
    grep -q "libziduve.so.${version%%.*} => $root/$libdir/" <<<"$loaded" ||
        fail "$host does not load the installed library: $loaded"
    bash "$here/run_example_host.sh" "$root/usr/bin/ziduve-emulator" "$host"
done
unset LD_LIBRARY_PATH

# ---- The installed tools --------------------------------------------------
step "installed command-line tool"
# The fresh root's library where the system's would be found.
export LD_LIBRARY_PATH=$root/$libdir
mkdir "$work/tool"
# The tool loads the library at run time (not linked): the loader's trace says which file.
# Read whole first: grep -q leaving early would cut the trace off (SIGPIPE).
trace=$(cd "$work/tool" && LD_DEBUG=libs "$root/usr/bin/ziduve" VersaoLib 2>&1 >/dev/null)
grep -q "calling init: $root/.*libziduve.so.${version%%.*}\$" <<<"$trace" ||
    fail "the installed tool does not find the installed library"
"$root/usr/bin/ziduve-emulator" --write-ini "$work/tool" >"$work/tool/port" &
emulator=$!
for _ in $(seq 100); do [[ -s $work/tool/port ]] && break; sleep 0.05; done
reply=$(cd "$work/tool" && "$root/usr/bin/ziduve" ConsultarSAT) || true
kill "$emulator"; wait "$emulator" 2>/dev/null || true
unset LD_LIBRARY_PATH
grep -q '|08000|' <<<"$reply" || fail "installed tool: $reply"
echo "ziduve ConsultarSAT: $reply"

# ---- The installed hub unit -----------------------------------------------
unit=$root/usr/lib/systemd/system/ziduve-hub.service
grep -qx 'ExecStart=/usr/bin/ziduve-hub .*' "$unit" || fail "ziduve-hub.service runs another program: $(grep ExecStart "$unit")"
if ! command -v systemd-analyze >/dev/null; then
    echo "--- installed hub unit: skipped, no systemd-analyze here (Debian's systemd package has it)"
else
    step "installed hub unit"
    # Checked against the installed program; any complaint (an unknown key
    # is only a warning to systemd) fails.
    mkdir "$work/unit"
    sed "s|/usr/bin/ziduve-hub|$root/usr/bin/ziduve-hub|" "$root/usr/lib/systemd/system/ziduve-hub.service" \
        >"$work/unit/ziduve-hub.service"
    verify_out=$(systemd-analyze verify "$work/unit/ziduve-hub.service" 2>&1) || fail "ziduve-hub.service: $verify_out"
    [[ -z $verify_out ]] || fail "ziduve-hub.service: $verify_out"
    # The unit's own settings rated, without a running systemd.
    security=$(systemd-analyze security --offline=yes "$unit" 2>&1) || fail "systemd-analyze security: $security"
    exposure=$(sed -n 's/^→ Overall exposure level for ziduve-hub.service: \([0-9.]*\) .*/\1/p' <<<"$security")
    [[ -n $exposure ]] || fail "systemd-analyze security gave no rating: $security"
    awk -v e="$exposure" 'BEGIN { exit !(e < 4.0) }' ||
        fail "ziduve-hub.service is rated $exposure, not below 4.0: $(grep '✗' <<<"$security")"
    echo "ziduve-hub.service: exposure $exposure"
fi

# ---- The installed udev rule ----------------------------------------------
if command -v udevadm >/dev/null && command -v umockdev-run >/dev/null; then
    step "installed udev rule"
    status=0
    bash "$here/udev_rule_test.sh" "$here/devices/sat-and-gadget.umockdev" "$root/usr/lib/udev/rules.d/60-ziduve.rules" || status=$?
    (( status == 0 || status == 77 )) || fail "udev rule"
fi
echo "Debian packages $version: lintian clean, installed, example host built both ways and run"
