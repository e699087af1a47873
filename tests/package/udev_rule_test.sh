#!/usr/bin/env bash
# The udev rule as installed, applied by udev itself:
# `udevadm test` runs the system's rules and this one against devices
# described for umockdev, in a mount namespace of its own where the rule
# stands in /etc/udev/rules.d and /run is private, so that nothing of the
# machine's udev state is read or written.
#   - the SAT's port (ttyACM1): group dialout, mode 0660, ModemManager told
#     to leave it alone, links /dev/sat1 and /dev/sat;
#   - another product of the same vendor (ttyACM0): untouched by the rule;
#   - udev reports nothing wrong with any line of the file.
# Usage: udev_rule_test.sh DEVICES.umockdev RULE_FILE
#        udev_rule_test.sh DEVICES.umockdev --cmake-install CMAKE BUILD_DIR
#   (the rule that `cmake --install` puts into lib/udev/rules.d)
# Exit status 77 (skipped) where no mount namespace can be made.
set -euo pipefail
devices=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

if [[ $2 == --cmake-install ]]; then
    "$3" --install "$4" --component runtime --prefix "$work/prefix" >/dev/null
    rule=$work/prefix/lib/udev/rules.d/60-ziduve.rules
    [[ -f $rule ]] || fail "cmake --install did not put the rule into lib/udev/rules.d"
else
    rule=$2
    [[ -f $rule ]] || fail "no rule file $rule"
fi
mkdir "$work/rules"
cp "$rule" "$work/rules/"

# A mount namespace as root, or inside a user namespace of its own (also
# where a container denies root the first).
namespace=()
for candidate in "unshare --mount" "unshare --user --map-root-user --mount"; do
    if (( EUID == 0 )) || [[ $candidate == *--user* ]]; then
        if $candidate sh -c 'mount -t tmpfs tmpfs /run' 2>/dev/null; then
            read -r -a namespace <<<"$candidate"
            break
        fi
    fi
done
if (( ${#namespace[@]} == 0 )); then
    echo "no mount namespace can be made here: skipped"
    exit 77
fi

# udevadm test DEVICE, inside the namespace and the umockdev testbed.
udev_test() {
    # The inner shell expands its own arguments.
    # shellcheck disable=SC2016
    "${namespace[@]}" sh -c '
        mount -t tmpfs tmpfs /run && mount --bind "$1" /etc/udev/rules.d &&
        exec umockdev-run --device "$2" -- udevadm test --action=add "$3"' \
        sh "$work/rules" "$devices" "$1" 2>&1
}

sat=$(udev_test /sys/class/tty/ttyACM1)
other=$(udev_test /sys/class/tty/ttyACM0)

# Every line that udev logs about the file: reading it, and the three
# assignments for the SAT. Anything else (an invalid key, an unknown group)
# is a fault. Where the package is installed on this machine, udev also
# says that the copy under test, in /etc, hides the installed one.
ours=$(grep -F '60-ziduve.rules' <<<"$sat" || true)
grep -qx 'Reading rules file: /etc/udev/rules.d/60-ziduve.rules' <<<"$ours" ||
    fail "udev did not read the rule under test: $ours"
unexpected=$(grep -v -e 'Reading rules file: /etc/udev/rules.d/60-ziduve.rules$' \
    -e "^Skipping overridden file '/[a-z/]*/lib/udev/rules.d/60-ziduve.rules'\\.\$" \
    -e '60-ziduve.rules:[0-9]* GROUP [0-9]*$' -e '60-ziduve.rules:[0-9]* MODE 0660$' \
    -e "60-ziduve.rules:[0-9]* LINK 'sat1\\?'$" <<<"$ours" || true)
[[ -z $unexpected ]] || fail "udev about the rule: $unexpected"

dialout=$(getent group dialout | cut -d: -f3)
[[ -n $dialout ]] || fail "this system has no dialout group"
grep -q "60-ziduve.rules:[0-9]* GROUP $dialout\$" <<<"$ours" || fail "the SAT's port is not given to dialout ($dialout)"
grep -q '60-ziduve.rules:[0-9]* MODE 0660$' <<<"$ours" || fail "the SAT's port is not mode 0660"
grep -qx 'ID_MM_DEVICE_IGNORE=1' <<<"$sat" || fail "ModemManager is not told to ignore the SAT"
links=$(sed -n 's/^DEVLINKS=//p' <<<"$sat")
for link in /dev/sat1 /dev/sat; do
    grep -qxF -- "$link" <<<"$(tr ' ' '\n' <<<"$links")" || fail "no link $link (DEVLINKS=$links)"
    (( ${#link} <= 19 )) || fail "$link is longer than a port name may be"
done

if grep -q -e '60-ziduve.rules:[0-9]' -e '^ID_MM_DEVICE_IGNORE=' -e '^DEVLINKS=.*/dev/sat' <<<"$other"; then
    fail "the rule touched another product: $(grep -e ziduve -e MM_ -e DEVLINKS <<<"$other")"
fi
echo "udev rule: SAT port dialout/0660, ignored by ModemManager, links $links; other product untouched"
