#!/usr/bin/env bash
# Builds the packages into out/packages/:
#   (default)  the Debian packages libziduve4, libziduve-dev and ziduve-tools,
#              made by CPack from `cmake --install` in a build with Debian's
#              build flags
#   --windows  the Windows zips ziduve-<version>-win32.zip and -win64.zip,
#              from the cross builds of scripts/windows.sh (their DLLs
#              stripped)
#   --all      both
#              and SHA256SUMS of every package and zip in out/packages/
#   --tree=DIR the Debian packages from DIR, a build tree that the caller
#              configured with scripts/package-build-flags.sh's settings
#              (the test command's normal tree): built, not configured
#   --check    then test what was built: tests/package/deb_install_test.sh
#              (lintian, install into a fresh root, example host built and
#              run) and tests/package/zip_test.sh (each zip under wine,
#              against the emulator of the Debian packages' build)
# Needs what `scripts/install-deps.sh` (--windows for the zips) installs.
# Environment: ZIDUVE_PACKAGE_BUILD_DIR (default build-package),
#              ZIDUVE_WIN32_BUILD_DIR, ZIDUVE_WIN64_BUILD_DIR, JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

want_deb=1 want_windows=0 check=0 package_tree=
for arg in "$@"; do
    case "$arg" in
        --windows) want_deb=0 want_windows=1 ;;
        --all) want_deb=1 want_windows=1 ;;
        --check) check=1 ;;
        --tree=?*) package_tree=${arg#--tree=} ;;
        *) echo "usage: $0 [--windows | --all] [--check] [--tree=DIR]" >&2; exit 2 ;;
    esac
done

jobs=${JOBS:-$(nproc)}
out=$root/out/packages
mkdir -p "$out"
started=$SECONDS
stage() { echo "--- [$((SECONDS - started))s] $*"; }

# Debian's flags, the prefix, and the dates of the last commit.
source scripts/package-build-flags.sh

package_build=${package_tree:-${ZIDUVE_PACKAGE_BUILD_DIR:-build-package}}
# configure_native: the build of the Debian packages, configured; with
# --tree, the caller's tree, checked to hold the packaging settings.
configure_native() {
    if [[ -n $package_tree ]]; then
        check_package_tree
        return
    fi
    # Those settings alone (build type None). A packaging build does not
    # fail on a warning of a newer compiler.
    cmake -S . -B "$package_build" -DCMAKE_BUILD_TYPE=None -DZIDUVE_BUILD_TESTS=OFF -DZIDUVE_WERROR=OFF \
        "${package_build_flags[@]}" >/dev/null
}
check_package_tree() {
    local flag name value actual
    if [[ ! -f $package_tree/CMakeCache.txt ]]; then
        echo "$0: $package_tree is not a configured build tree" >&2
        exit 2
    fi
    for flag in "${package_build_flags[@]}"; do
        name=${flag#-D} value=${flag#*=}
        name=${name%%=*}
        actual=$(sed -n "s/^$name:[A-Z]*=//p" "$package_tree/CMakeCache.txt")
        if [[ $actual != "$value" ]]; then
            echo "$0: $package_tree is not configured for the packages: $name is '$actual'," \
                "not '$value' (scripts/package-build-flags.sh)" >&2
            exit 2
        fi
    done
}

if (( want_deb )); then
    build=$package_build
    stage "Debian packages: build in $build"
    configure_native
    cmake --build "$build" -j "$jobs"
    stage "Debian packages: cpack"
    rm -rf "$build/packages"
    (cd "$build" && cpack -G DEB >/dev/null)
    rm -f "$out"/*.deb
    cp "$build"/packages/*.deb "$out/"
    ls -l "$out"/*.deb
fi

if (( want_windows )); then
    for arch in win32 win64; do
        case "$arch" in
            win32) build=${ZIDUVE_WIN32_BUILD_DIR:-build-win32}; toolchain="toolchain-mingw-i686.cmake" ;;
            win64) build=${ZIDUVE_WIN64_BUILD_DIR:-build-win64}; toolchain="toolchain-mingw-x86_64.cmake" ;;
        esac
        # The same configuration as scripts/windows.sh, so that its build
        # tree serves both.
        stage "$arch zip: build in $build"
        cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" \
            -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
        cmake --build "$build" -j "$jobs"
        stage "$arch zip: cpack"
        rm -rf "$build/packages"
        (cd "$build" && cpack -G ZIP >/dev/null)
        rm -f "$out"/ziduve-*-"$arch".zip
        cp "$build"/packages/ziduve-*-"$arch".zip "$out/"
        ls -l "$out"/ziduve-*-"$arch".zip
    done
fi

# SHA256SUMS beside what the folder holds, for `sha256sum --check`.
(
    cd "$out"
    shopt -s nullglob
    made=(*.deb ziduve-*.zip)
    rm -f SHA256SUMS
    (( ${#made[@]} == 0 )) || sha256sum -- "${made[@]}" >SHA256SUMS
)
stage "SHA256SUMS: $out/SHA256SUMS"

if (( check )); then
    stage "check: SHA256SUMS"
    (cd "$out" && sha256sum --check --strict SHA256SUMS)
    if (( want_deb )); then
        stage "check: Debian packages"
        bash tests/package/deb_install_test.sh "$out"
    fi
    if (( want_windows )); then
        if (( ! want_deb )); then
            stage "check: the emulator, in $package_build"
            configure_native
            cmake --build "$package_build" -j "$jobs" --target ziduve-emulator
        fi
        emulator=$package_build/tools/emulator/ziduve-emulator
        stage "check: win32 zip"
        bash tests/package/zip_test.sh "$out"/ziduve-*-win32.zip win32 "${ZIDUVE_WIN32_BUILD_DIR:-build-win32}" "$emulator"
        stage "check: win64 zip"
        bash tests/package/zip_test.sh "$out"/ziduve-*-win64.zip win64 "${ZIDUVE_WIN64_BUILD_DIR:-build-win64}" "$emulator"
    fi
fi
stage "done: $out"
