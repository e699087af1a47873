#!/usr/bin/env bash
# The example host (examples/host) against the emulator, as a developer
# first runs it: the emulator writes vezivevi.ini into an empty folder, and
# the host, started there, queries the device and reads its status.
# Usage: run_example_host.sh EMULATOR HOST
set -euo pipefail
emulator=$1 host=$2

# Short: the device's link goes in here, and the library takes port names
# of at most 19 characters.
work=$(mktemp -d /tmp/zd-XXXXXX)
emulator_pid=""
cleanup() {
    [[ -z $emulator_pid ]] || { kill "$emulator_pid" 2>/dev/null; wait "$emulator_pid" 2>/dev/null || true; }
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; [[ ! -f $work/out ]] || cat "$work/out" >&2; exit 1; }

code=31415926
# Behind a link, as the udev rule names a real device: the emulator takes
# the link away when it stops, so the host below finds no device, where the
# freed pseudo-terminal's number might meanwhile be another program's.
"$emulator" --link "$work/sat" --write-ini "$work" --activate "$code" --serial 900012345 >"$work/port" \
    2>"$work/emulator.err" &
emulator_pid=$!
# Activating makes a key pair, which takes seconds on a busy machine and
# under the sanitizers; the port is printed after it.
for _ in $(seq 600); do
    [[ -s $work/port ]] && break
    kill -0 "$emulator_pid" 2>/dev/null || fail "emulator did not start: $(cat "$work/emulator.err")"
    sleep 0.05
done
[[ -s $work/port ]] || fail "emulator did not print its port"

status=0
(cd "$work" && ZIDUVE_CODIGO_ATIVACAO=$code "$host" >"$work/out" 2>&1) || status=$?
(( status == 0 )) || fail "host exited with $status"
grep -q '^ConsultarSAT: 08000 ' "$work/out" || fail "no 08000 from ConsultarSAT"
grep -q '^ConsultarStatusOperacional: 10000 ' "$work/out" || fail "no 10000 from ConsultarStatusOperacional"
grep -Eq '^ +NSERIE +900012345$' "$work/out" || fail "status without the device's serial number"

# A wrong activation code: the device's error code, exit status 1.
status=0
(cd "$work" && ZIDUVE_CODIGO_ATIVACAO=00000000 "$host" >"$work/out" 2>&1) || status=$?
(( status == 1 )) || fail "host with a wrong code exited with $status, not 1"
grep -q '^ConsultarStatusOperacional: 10001 ' "$work/out" || fail "no 10001 for a wrong code"

# No device: the library's error text, exit status 2.
kill "$emulator_pid"; wait "$emulator_pid" 2>/dev/null || true; emulator_pid=""
status=0
(cd "$work" && "$host" >"$work/out" 2>&1) || status=$?
(( status == 2 )) || fail "host without a device exited with $status, not 2"
echo "example host: 08000, 10000 with the status fields, 10001 for a wrong code, exit 2 without a device"
