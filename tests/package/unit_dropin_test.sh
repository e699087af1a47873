#!/usr/bin/env bash
# The hub's unit with the emulator-rehearsal drop-in, as systemd reads
# them: systemd-analyze verify accepts both (any complaint fails), the
# drop-in is the one read, and it names no key systemd does not know.
#   unit_dropin_test.sh UNIT HUB_PROGRAM DROP_IN
set -euo pipefail
unit=$1 hub=$2 dropin=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/ziduve-hub.service.d"
# The unit names the installed program; here the build's.
sed "s|^ExecStart=[^ ]*|ExecStart=$hub|" "$unit" >"$work/ziduve-hub.service"
cp "$dropin" "$work/ziduve-hub.service.d/emulador.conf"
out=$(systemd-analyze verify "$work/ziduve-hub.service" 2>&1) || { echo "verify: $out"; exit 1; }
[[ -z $out ]] || { echo "verify: $out"; exit 1; }
debug=$(SYSTEMD_LOG_LEVEL=debug systemd-analyze verify "$work/ziduve-hub.service" 2>&1) || true
grep -q "emulador.conf" <<<"$debug" || { echo "the drop-in was not read"; exit 1; }
if grep -E "emulador.conf:[0-9]+: (Unknown|Failed|Invalid)" <<<"$debug"; then exit 1; fi
grep -qx 'DeviceAllow=char-pts rw' "$dropin" || { echo "the drop-in does not allow pseudo-terminals"; exit 1; }
