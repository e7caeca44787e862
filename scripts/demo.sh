#!/usr/bin/env bash
# The demo update: sets up and builds, publishes a release of the product DEMO on the development
# resources service (the updater's default resources host), and runs the updater for it with a
# demo HOME under build/demo, so nothing of the machine's own user is touched.
#
# With a display the window appears and the update runs while you watch. Without one, the
# updater runs on a private Xvfb: the script waits for the installation to start, saves a
# screenshot of the window and closes it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"

host=$(sed -n 's/^UPDATER_RESOURCES_HOST:STRING=//p' "$build/CMakeCache.txt")
port=${host##*:}
demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo/releases" "$demo/files" "$demo/home/Downloads"

# The release: a 64 MiB installer image with its size and MD5.
head -c $((64 * 1024 * 1024)) /dev/urandom >"$demo/files/Demo_1_2.dmg"
size=$(stat -c %s "$demo/files/Demo_1_2.dmg")
md5=$(md5sum "$demo/files/Demo_1_2.dmg" | cut -c1-32)
cat >"$demo/releases/DEMO.json" <<JSON
{"product_sku": "DEMO", "name": "Demo Product", "version": "1.2",
 "permalink": "{base}/files/Demo_1_2.dmg", "resources_site_link": "http://127.0.0.1:$port/",
 "size": $size, "checksum": "$md5"}
JSON

"$build/tools/resources-service/resources-service" --releases "$demo/releases" --files "$demo/files" \
    --port "$port" >"$demo/service.log" 2>&1 &
service=$!
trap 'kill $service 2>/dev/null || true' EXIT
for _ in $(seq 50); do grep -q listening "$demo/service.log" && break; sleep 0.1; done
echo "demo: resources service on $host; updating DEMO into $demo/home/Downloads"

export HOME=$demo/home
export TORAVEX_LOG=${TORAVEX_LOG:-window=info}
updater=("$build/updatemanager/updater/updater" --product-sku DEMO -- /bin/echo "Demo Product relaunched")
status=0
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    "${updater[@]}" || status=$?
else
    export DEMO_BUILD=$build DEMO_DIR=$demo
    bash "$root/scripts/with-xvfb.sh" bash -c '
        tool=$DEMO_BUILD/tools/x11-window-tool/x11_window_tool
        "$tool" prepare
        "$@" >"$DEMO_DIR/updater.log" 2>&1 &
        updater=$!
        for _ in $(seq 300); do
            grep -q "Message: Install in progress" "$DEMO_DIR/updater.log" && break
            kill -0 $updater 2>/dev/null || break
            sleep 0.1
        done
        if "$tool" wait "Auto Update" 1; then
            "$tool" shot "Auto Update" "$DEMO_DIR/window.png" && echo "demo: window saved as $DEMO_DIR/window.png"
            "$tool" close "Auto Update"
        fi
        wait $updater
    ' demo "${updater[@]}" || status=$?
    cat "$demo/updater.log"
fi

echo "demo: updater exited with status $status"
ls -l "$demo/home/Downloads"
