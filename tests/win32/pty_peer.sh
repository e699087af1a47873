# shellcheck shell=bash
# A native program at the far end of a pseudo-terminal that wine maps as a
# COM port (the emulator, the echo peer), for the scripts that run Windows
# programs against one. Source it; the caller defines fail MESSAGE.

# stop_pty_peer PID: ends the program (none for an empty PID) once the wine
# server is gone: it may hold the terminal as its controlling terminal, and
# closing the far end before would hang it up.
stop_pty_peer() {
    [[ -n $1 ]] || return 0
    wineserver -w 2>/dev/null || true
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# start_linked_emulator EMULATOR LINK LOG [ARGS...]: starts the emulator
# with ARGS and its terminal at LINK (a wine dosdevices name), its output in
# LOG.out and LOG.err; sets emulator_pid. Fails unless it has made the link
# within 10 s.
start_linked_emulator() {
    local program=$1 link=$2 log=$3
    shift 3
    rm -f "$link"
    "$program" --link "$link" "$@" >"$log.out" 2>"$log.err" &
    emulator_pid=$!
    for _ in $(seq 200); do
        [[ -s $log.out && -L $link ]] && return 0
        kill -0 "$emulator_pid" 2>/dev/null || fail "emulator did not start: $(cat "$log.err")"
        sleep 0.05
    done
    fail "emulator did not make its link $link"
}
