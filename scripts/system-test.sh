#!/usr/bin/env bash
# The Debian package against the real system components, as a user meets it. Needs root and a
# disposable machine; nothing it does stays on the host:
#  1. builds the package from the default configuration (build/, or BUILD_DIR) and checks it with
#     lintian;
#  2. in a private mount and network namespace (overlays over /usr, /etc, /var and /opt, a tmpfs
#     over /run) installs it with dpkg and starts the real journald, the system dbus-daemon with
#     Debian's system.conf, and polkitd;
#  3. with a polkit rule that allows a test user the install action, runs a real update as that
#     user under Xvfb from the development service: the product is installed and relaunched;
#  4. with a rule that answers auth_admin and no agent: "Install failed.", the product unchanged,
#     and the helper's refusal line, naming the caller, in the journal.
# Every process it starts is ended by its process id. Without root it says so and skips.
set -euo pipefail

readonly kUser=toravex-systest
readonly kTitle="Auto Update"

# The update as the test user, on a private Xvfb (this script, copied where that user can read it).
# A failed installation leaves the window open with "Install failed.": it is then closed, as the
# window's Quit button does, which ends the updater without a relaunch.
#   system-test.sh --as-user LOG BIN_DIR
if [ "${1:-}" = "--as-user" ]; then
    log=$2 tool=$3/x11_window_tool
    "$tool" prepare
    updater --product-sku DEMO -- /opt/demo-product/bin/demo-product --restored >"$log" 2>&1 &
    updater=$!
    while kill -0 "$updater" 2>/dev/null; do
        if grep -q "Message: Install failed." "$log"; then
            "$tool" close "$kTitle" || true
            break
        fi
        sleep 0.1
    done
    status=0
    wait "$updater" || status=$?
    echo "updater exit status: $status" >>"$log"
    exit 0
fi

fail() { echo "system-test: FAILED: $*" >&2; exit 1; }
note() { echo "system-test: $*"; }

# Inside the private namespace: install, start the system components, run both updates.
#   system-test.sh --namespace SCRATCH DEB RESOURCES_SERVICE PORT [SERVICE_ARG...]
if [ "${1:-}" = "--namespace" ]; then
    scratch=$2 deb=$3 service_program=$4 port=$5
    shift 5
    pids=()  # what this script started, children of this shell
    polkitd_pid=
    stop() {  # PID...: TERM, then KILL after five seconds
        local pid
        for pid in "$@"; do kill "$pid" 2>/dev/null || true; done
        for pid in "$@"; do
            for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
            kill -KILL "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        done
    }
    helper_pid() {  # the helper's process id, from the bus; empty when it is not running
        dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
            org.freedesktop.DBus.GetConnectionUnixProcessID string:com.Toravex.UpdaterHelper 2>/dev/null |
            awk '/uint32/ { print $2 }'
    }
    user_pids() { pgrep -u "$kUser" || true; }  # the user exists only in this namespace's /etc
    stop_all() {
        # shellcheck disable=SC2046  # one word per process id
        stop $(helper_pid) $(user_pids) $polkitd_pid "${pids[@]}"
    }
    trap stop_all EXIT
    wait_for() {  # PATH SECONDS: until PATH exists
        for _ in $(seq $(($2 * 10))); do [ -e "$1" ] && return 0; sleep 0.1; done
        return 1
    }
    owner_uid() { awk '/^Uid:/ { print $2 }' "/proc/$1/status"; }

    # Nothing below reaches the host's folders, ports or buses.
    ip link set lo up
    mount -t tmpfs systest "$scratch/ns"
    for dir in usr etc var opt; do
        mkdir -p "$scratch/ns/$dir/upper" "$scratch/ns/$dir/work"
        mount -t overlay "systest-$dir" \
            -o "lowerdir=/$dir,upperdir=$scratch/ns/$dir/upper,workdir=$scratch/ns/$dir/work" "/$dir"
    done
    mount -t tmpfs -o mode=0755 systest-run /run

    note "installing $(basename "$deb")"
    dpkg -i "$deb" >"$scratch/logs/dpkg.log" 2>&1 || { cat "$scratch/logs/dpkg.log"; fail "dpkg -i"; }
    useradd --no-create-home --home-dir "$scratch/home" --shell /bin/sh "$kUser"
    mkdir -p "$scratch/home"
    chown "$kUser:" "$scratch/home"
    chmod 0700 "$scratch/home"
    install -D -m 0755 "$scratch/release/demo_product_1_1" /opt/demo-product/bin/demo-product
    product_before=$(md5sum </opt/demo-product/bin/demo-product)

    mkdir -p /run/systemd/journal /run/dbus
    /lib/systemd/systemd-journald >"$scratch/logs/journald.log" 2>&1 &
    pids+=($!)
    wait_for /run/systemd/journal/socket 10 || fail "journald did not start"
    dbus-daemon --system --nofork --nopidfile >"$scratch/logs/dbus.log" 2>&1 &
    pids+=($!)
    wait_for /run/dbus/system_bus_socket 10 || fail "the system bus did not start"
    "$service_program" --releases "$scratch/release/releases" --files "$scratch/release/files" \
        --port "$port" "$@" >"$scratch/logs/service.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 50); do grep -q listening "$scratch/logs/service.log" && break; sleep 0.1; done
    grep -q listening "$scratch/logs/service.log" || fail "the resources service did not start"

    start_polkit() {  # RESULT: the answer polkit gives the test user for the install action
        [ -z "$polkitd_pid" ] || stop "$polkitd_pid"
        cat >/etc/polkit-1/rules.d/50-toravex-system-test.rules <<RULES
polkit.addRule(function(action, subject) {
    if (action.id == "com.Toravex.UpdaterHelper.install" && subject.user == "$kUser")
        return polkit.Result.$1;
});
RULES
        /usr/lib/polkit-1/polkitd --no-debug >>"$scratch/logs/polkitd.log" 2>&1 &
        polkitd_pid=$!
        for _ in $(seq 100); do
            dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
                string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q 'boolean true' && break
            sleep 0.1
        done
        [ "$(owner_uid "$polkitd_pid")" = "$(id -u polkitd)" ] || fail "polkitd does not run as its own user"
    }
    run_as_user() {  # PHASE
        setpriv --reuid="$kUser" --regid="$kUser" --init-groups \
            env -i PATH=/usr/bin:/bin HOME="$scratch/home" XDG_CACHE_HOME="$scratch/home/.cache" \
            TORAVEX_LOG=window=info,install=debug \
            timeout 300 bash "$scratch/bin/with-xvfb.sh" \
            bash "$scratch/bin/system-test.sh" --as-user "$scratch/home/updater-$1.log" "$scratch/bin"
        cp "$scratch/home/updater-$1.log" "$scratch/logs/"
        # shellcheck disable=SC2046
        stop $(user_pids)
    }

    # The bus policy: a user may neither take the helper's name nor look inside it.
    as_user_on_bus() {
        setpriv --reuid="$kUser" --regid="$kUser" --init-groups \
            dbus-send --system --print-reply "$@" 2>&1 || true
    }
    as_user_on_bus --dest=org.freedesktop.DBus / org.freedesktop.DBus.RequestName \
        string:com.Toravex.UpdaterHelper uint32:0 | grep -q AccessDenied || fail "a user may own the helper's name"
    as_user_on_bus --dest=com.Toravex.UpdaterHelper / org.freedesktop.DBus.Introspectable.Introspect |
        grep -q AccessDenied || fail "a user may introspect the helper"

    # The allowed update: installed as root by the bus-activated helper, then relaunched.
    start_polkit YES
    note "update with a rule that allows $kUser"
    run_as_user allowed
    log=$scratch/logs/updater-allowed.log
    pid=$(helper_pid)
    [ -z "$pid" ] || [ "$(owner_uid "$pid")" = 0 ] || fail "the bus did not start the helper as root"
    stop $pid
    grep -q "^Demo Product 1.2" "$log" || { cat "$log"; fail "the product was not relaunched as 1.2"; }
    grep -q -- "--restored" "$log" || { cat "$log"; fail "the relaunch lost its arguments"; }
    /opt/demo-product/bin/demo-product | grep -q "^Demo Product 1.2" || fail "1.2 is not installed under /opt"
    [ "$(stat -c %U /opt/demo-product/bin/demo-product)" = root ] || fail "the product is not installed by root"
    note "installed and relaunched: $(/opt/demo-product/bin/demo-product | head -1)"

    # The refused update: auth_admin without an agent to ask.
    install -m 0755 "$scratch/release/demo_product_1_1" /opt/demo-product/bin/demo-product
    start_polkit AUTH_ADMIN
    note "update with a rule that answers auth_admin, no agent"
    run_as_user refused
    # shellcheck disable=SC2046
    stop $(helper_pid)
    log=$scratch/logs/updater-refused.log
    grep -q "Message: Install failed." "$log" || { cat "$log"; fail "no \"Install failed.\""; }
    ! grep -q "^Demo Product" "$log" || { cat "$log"; fail "the product was relaunched after a refusal"; }
    [ "$(md5sum </opt/demo-product/bin/demo-product)" = "$product_before" ] || fail "the refused update changed the product"
    # The caller is the updater's connection, which asked the bus to start the helper.
    caller=$(sed -n "s/.*Activating service name='com.Toravex.UpdaterHelper' requested by '\([^']*\)'.*/\1/p" \
        "$scratch/logs/dbus.log" | tail -1)
    journalctl --no-pager -o short -t UpdaterHelper >"$scratch/logs/helper-journal.log" 2>&1 || true
    grep -F -q "refused $caller (" "$scratch/logs/helper-journal.log" ||
        { cat "$scratch/logs/helper-journal.log"; fail "the journal has no refusal line naming the caller ($caller)"; }
    note "$(grep -F -m1 "refused $caller (" "$scratch/logs/helper-journal.log")"
    exit 0
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
if [ "$(id -u)" -ne 0 ]; then
    echo "system-test: SKIPPED: it needs root, to install the package in a private mount namespace"
    echo "system-test: and to start the system bus and polkitd there (run it on a disposable machine)"
    exit 0
fi
if ! unshare --mount --net true 2>/dev/null; then
    echo "system-test: SKIPPED: this machine does not allow private mount and network namespaces"
    exit 0
fi
bash "$root/scripts/setup.sh"

# The default configuration, as a packager builds it.
# The build's development key pair signs the release, as a maker's key would.
bash "$root/scripts/build.sh"
service_args=(--sign-key "$build/release-key.pem")

out=$build/system-test
rm -rf "$out"
mkdir -p "$out/package"
note "packaging"
(cd "$build" && cpack -G DEB -B "$out/package" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; fail "cpack"; }
rm -rf "$out/package/_CPack_Packages"
deb=$(ls "$out"/package/toravex-updater_*.deb)
for package in "$out"/package/*; do
    note "$(basename "$package"): $(stat -c %s "$package") bytes"
done
note "lintian $(lintian --version | awk '{ print $2 }'):"
lintian --fail-on error,warning --display-info --show-overrides "$out"/package/* 2>&1 | tee "$out/lintian.log" ||
    fail "lintian reports errors or warnings"
# Missing hardening is only an informational tag.
! grep -E "^I: .*hardening-" "$out/lintian.log" || fail "a program lacks Debian's hardening flags"
depends=$(dpkg-deb --field "$deb" Depends)
for program in dbus polkitd 7zip xdg-utils; do
    [[ ", $depends," == *", $program,"* ]] || fail "the package does not depend on $program"
done

# The release to install: demo product 1.2 as a flat package in a disk image.
host=$(sed -n 's/^UPDATER_RESOURCES_HOST:STRING=//p' "$build/CMakeCache.txt")
[[ "$host" == 127.0.0.1:* ]] || fail "the build's resources host ($host) is not the development service"
port=${host##*:}
scratch=$(mktemp -d /tmp/toravex-system-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"
mkdir -p "$scratch/ns" "$scratch/logs" "$scratch/bin" "$scratch/release/releases" "$scratch/release/files" \
    "$scratch/release/payload/bin"
cp "$build/tools/demo-product/demo_product_1_1" "$scratch/release/"
cp "$build/tools/demo-product/demo_product_1_2" "$scratch/release/payload/bin/demo-product"
bash "$root/scripts/make-flat-package.sh" "$scratch/release/DemoProduct.pkg" "$scratch/release/payload" \
    --install-location /opt/demo-product --identifier com.toravex.demo-product --version 1.2 >/dev/null
bash "$root/scripts/make-disk-image.sh" "$scratch/release/files/Demo_1_2.dmg" "$scratch/release/DemoProduct.pkg" >/dev/null
size=$(stat -c %s "$scratch/release/files/Demo_1_2.dmg")
md5=$(md5sum "$scratch/release/files/Demo_1_2.dmg" | cut -c1-32)
cat >"$scratch/release/releases/DEMO.json" <<JSON
{"product_sku": "DEMO", "name": "Demo Product", "version": "1.2",
 "permalink": "{base}/files/Demo_1_2.dmg", "resources_site_link": "http://127.0.0.1:$port/",
 "size": $size, "checksum": "$md5"}
JSON
cp "$0" "$root/scripts/with-xvfb.sh" "$build/tools/x11-window-tool/x11_window_tool" "$scratch/bin/"

status=0
unshare --mount --net --propagation private -- bash "$scratch/bin/system-test.sh" --namespace "$scratch" "$deb" \
    "$build/tools/resources-service/resources-service" "$port" "${service_args[@]}" || status=$?
cp -r "$scratch/logs" "$out/"
[ "$status" -eq 0 ] || fail "see $out/logs"
note "passed"
