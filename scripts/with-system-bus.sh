#!/usr/bin/env bash
# Runs a command against a private system bus, never the machine's own:
#   with-system-bus.sh [--helper PATH --installer PATH --root DIR [--idle-timeout S]] [--deny] -- COMMAND [ARG...]
# Starts dbus-daemon with a system-type configuration in a temporary folder. With --helper, the
# bus starts that helper on demand as com.Toravex.UpdaterHelper, with "--root DIR --installer
# PATH". A mock polkit authority (python3-dbusmock) allows the helper's install action, or
# denies everything with --deny. The command runs with DBUS_SYSTEM_BUS_ADDRESS set to the bus and
# TORAVEX_TEST_BUS_PID to the daemon's pid, TORAVEX_TEST_POLKIT_CALLS to the mock's log of the
# calls it received; its exit status is the script's. Everything is torn
# down when the command ends or the script is interrupted.
set -euo pipefail

usage() {
    echo "usage: $0 [--helper PATH --installer PATH --root DIR [--idle-timeout S]] [--deny] -- COMMAND [ARG...]" >&2
    exit 2
}

helper= installer= root= idle= deny=0
while [ $# -gt 0 ]; do
    case $1 in
        --helper) [ $# -ge 2 ] || usage; helper=$2; shift 2 ;;
        --installer) [ $# -ge 2 ] || usage; installer=$2; shift 2 ;;
        --root) [ $# -ge 2 ] || usage; root=$2; shift 2 ;;
        --idle-timeout) [ $# -ge 2 ] || usage; idle=$2; shift 2 ;;
        --deny) deny=1; shift ;;
        --) shift; break ;;
        *) usage ;;
    esac
done
[ $# -gt 0 ] || usage
if [ -n "$helper" ] && { [ -z "$installer" ] || [ -z "$root" ]; }; then
    usage
fi

dir=$(mktemp -d -t toravex-bus.XXXXXX)
pids=()
teardown() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$dir"
}
trap teardown EXIT
trap 'exit 130' INT TERM

# The bus parses Exec like a shell line: every argument goes in single quotes.
for path in "$helper" "$installer" "$root" "$idle"; do
    case $path in *"'"*) echo "$0: a single quote is not supported: $path" >&2; exit 2 ;; esac
done
quote() { printf "'%s'" "$1"; }

mkdir "$dir/services"
if [ -n "$helper" ]; then
    # The installed service file, pointed at the given helper and its options.
    template=$(cat "$(dirname "$0")/../packaging/com.Toravex.UpdaterHelper.service.in")
    exec_line="$(quote "$helper") --root $(quote "$(realpath "$root")") --installer $(quote "$installer")"
    exec_line+="${idle:+ --idle-timeout $(quote "$idle")}"
    printf '%s\n' "${template//@UPDATER_HELPER_PATH@/$exec_line}" > "$dir/services/com.Toravex.UpdaterHelper.service"
fi

cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$dir/services</servicedir>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
CONF

mkfifo "$dir/ready"
dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address=3 3>"$dir/ready" &
pids+=($!)
read -r address < "$dir/ready" || { echo "$0: dbus-daemon did not start" >&2; exit 1; }
export DBUS_SYSTEM_BUS_ADDRESS=$address
export TORAVEX_TEST_BUS_PID=${pids[0]}

export TORAVEX_TEST_POLKIT_CALLS=$dir/polkit-calls.log
/usr/bin/python3 -m dbusmock --template polkitd --system -l "$TORAVEX_TEST_POLKIT_CALLS" >"$dir/polkit.log" 2>&1 &
pids+=($!)
polkit_started() {
    dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q 'boolean true'
}
for _ in $(seq 200); do
    polkit_started && break
    sleep 0.05
done
polkit_started || { echo "$0: the mock polkit authority did not start" >&2; cat "$dir/polkit.log" >&2; exit 1; }
if [ "$deny" -eq 0 ]; then
    dbus-send --system --print-reply --dest=org.freedesktop.PolicyKit1 /org/freedesktop/PolicyKit1/Authority \
        org.freedesktop.DBus.Mock.SetAllowed array:string:com.Toravex.UpdaterHelper.install >/dev/null
fi

set +e
"$@"
status=$?
set -e
exit "$status"
