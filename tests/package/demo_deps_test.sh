#!/usr/bin/env bash
# The demo's packages are enough for the demo's build: a fresh tree
# configured as scripts/demo.sh configures it without GoogleTest finds only
# files of the packages `scripts/install-deps.sh --demo` lists, or of what
# they depend on; and none of the test toolchain is among them.
#   demo_deps_test.sh SOURCE_DIR CMAKE
set -euo pipefail
source_dir=$1 cmake=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

listed=$(bash "$source_dir/scripts/install-deps.sh" --demo --print | sed 's/^[^:]*: //' | tr ' ' '\n' | sort -u)
for p in libgtest-dev umockdev chromium prometheus valgrind lintian clang-14; do
    if grep -qx "$p" <<<"$listed"; then echo "the demo would install $p, a test package"; exit 1; fi
done
# What those bring along, as apt would install it (no recommends).
# shellcheck disable=SC2086  # $listed splits into the package names
closure=$( (echo "$listed"; apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances $listed 2>/dev/null | sed -n 's/^ *\(Pre\)\?Depends: //p') |
    tr -d '<>' | sed 's/:any$//' | sort -u)

"$cmake" -S "$source_dir" -B "$work/build" -DZIDUVE_BUILD_TESTS=OFF >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; exit 1; }
# Every file or CMake package folder the configuration found under /usr;
# help2man is optional (the manual pages) and left out.
status=0
while read -r path; do
    [[ $path == */help2man ]] && continue
    owner=$(dpkg -S "$path" 2>/dev/null | head -1 | cut -d: -f1 | cut -d, -f1) || true
    if [[ -z $owner ]]; then
        owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -1 | cut -d: -f1 | cut -d, -f1) || true
    fi
    if [[ -z $owner ]]; then echo "no package owns $path"; status=1; continue; fi
    grep -qx "$owner" <<<"$closure" || { echo "$path comes from $owner, which the demo does not install"; status=1; }
done < <(grep -E '^[A-Za-z0-9_]+:(FILEPATH|PATH)=/usr/' "$work/build/CMakeCache.txt" | cut -d= -f2- |
    grep -vx -e /usr/include -e /usr/local | sort -u)
exit $status
