#!/usr/bin/env bash
# The demo update: a whole real update on this machine, touching nothing outside build/.
#  1. builds a demo product in versions 1.1 and 1.2, and "installs" 1.1 into a demo root;
#  2. builds the 1.2 release (a flat package inside a disk image) and publishes it on the
#     development resources service, the updater's default resources host;
#  3. starts a private system bus with the privileged helper, whose root is the demo root, and a
#     stand-in polkit authority set to allow;
#  4. runs the updater for the product DEMO, which downloads, verifies, installs silently through
#     the bus and the helper, and relaunches the product, which then says it is 1.2; the
#     release's zchunk form stays as the product's seed;
#  5. publishes 1.3 with publish-release into a static tree, serves the tree with nginx in the
#     development service's place, and updates again: 1.2 -> 1.3 through the delta, with the
#     bytes saved printed.
# With a display the window appears on it; without one the updater runs on a private Xvfb and the
# script saves a screenshot of each window state in build/demo/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"

host=$(sed -n 's/^UPDATER_RESOURCES_HOST:STRING=//p' "$build/CMakeCache.txt")
port=${host##*:}
demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo/releases" "$demo/home" "$demo/root/opt/demo-product/bin" "$demo/payload/bin" \
    "$demo/payload/share"
# Data that every version carries unchanged, as a real product's resources: what a delta saves.
head -c $((4 * 1024 * 1024)) /dev/urandom >"$demo/payload/share/resources.bin"
touch -d @1700000000 "$demo/payload/share/resources.bin"

# 1. Version 1.1 is what the user has.
cp "$build/tools/demo-product/demo_product_1_1" "$demo/root/opt/demo-product/bin/demo-product"
product=$demo/root/opt/demo-product/bin/demo-product
echo "demo: installed: $("$product" | head -1)"

# 2. A release: the program and its data in a flat package's Payload, left uncompressed so that
#    the next release's delta is small, the package in a disk image.
make_release() {  # VERSION
    local version=$1 name=Demo_${1//./_}.dmg
    cp "$build/tools/demo-product/demo_product_${version//./_}" "$demo/payload/bin/demo-product"
    touch -d @1700000000 "$demo/payload/bin/demo-product"
    bash "$root/scripts/make-flat-package.sh" "$demo/DemoProduct.pkg" "$demo/payload" --payload-compression none \
        --install-location /opt/demo-product --identifier com.toravex.demo-product --version "$version"
    bash "$root/scripts/make-disk-image.sh" "$demo/$name" "$demo/DemoProduct.pkg"
}
# The maker publishes it with publish-release, which signs its statement (product, version, file,
# digests, and the zchunk form's header) with the build's development key; the updater and the
# helper were built with its public half.
publish() {  # VERSION [publish-release options]
    local version=$1
    shift
    "$build/tools/publish-release/publish-release" --sku DEMO --name "Demo Product" --version "$version" \
        --key "$build/release-key.pem" --out "$demo/feed" --page "http://127.0.0.1:$port/" "$@" \
        "$demo/Demo_${version//./_}.dmg"
}
make_release 1.2
# 1.2 comes from the development service (its files are the feed's): the description is the
# published one, with links to that service.
publish 1.2 --base-url "http://127.0.0.1:$port"
sed -e 's/^{"total": 1, "resources": \[//' -e 's/\]}$//' "$demo/feed/api/resources/soft/DEMO/linux/latest" \
    >"$demo/releases/DEMO.json"
size=$(stat -c %s "$demo/Demo_1_2.dmg")
echo "demo: release 1.2 signed by the maker's key: $(grep -o '"signature":"[^"]\{16\}' "$demo/releases/DEMO.json")..."
( cd "$demo/root" && find . -type f -exec md5sum {} + | sort -k2 ) >"$demo/root-before.txt"

# Served at 512 KiB/s, so that the download can be watched.
"$build/tools/resources-service/resources-service" --releases "$demo/releases" --files "$demo/feed/files" \
    --port "$port" --rate 524288 >"$demo/service.log" 2>&1 &
service=$!
trap 'kill $service 2>/dev/null || true' EXIT
for _ in $(seq 50); do grep -q listening "$demo/service.log" && break; sleep 0.1; done
if ! grep -q listening "$demo/service.log"; then
    echo "demo: the resources service did not start on $host:" >&2
    cat "$demo/service.log" >&2
    exit 1
fi
echo "demo: resources service on $host publishes DEMO 1.2 ($size bytes)"

# 3 and 4. The updater, on a private system bus with the helper.
echo "demo: the helper runs on a private system bus with a stand-in polkit authority that allows;"
echo "demo: a real installation asks the desktop's polkit agent for an administrator's password."
export HOME=$demo/home XDG_CACHE_HOME=$demo/home/.cache
export TORAVEX_LOG=${TORAVEX_LOG:-window=info,install=notice}
export TORAVEX_PACKAGE_INSTALLER=$build/tools/package-installer/package-installer
bus=("$root/scripts/with-system-bus.sh" --helper "$build/helper/UpdaterHelper"
     --installer "$TORAVEX_PACKAGE_INSTALLER" --root "$demo/root" --)
updater=("$build/updatemanager/updater/updater" --product-sku DEMO -- "$product" --restored)
run_update() {  # LOG SHOT_PREFIX; sets status
    local log=$1 shots=$2
    status=0
    if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
        "${bus[@]}" "${updater[@]}" | tee "$log" || status=$?
    else
        export DEMO_BUILD=$build DEMO_DIR=$demo DEMO_LOG=$log DEMO_SHOTS=$shots
        bash "$root/scripts/with-xvfb.sh" bash -c '
            tool=$DEMO_BUILD/tools/x11-window-tool/x11_window_tool
            "$tool" prepare
            "$@" >"$DEMO_LOG" 2>&1 &
            updater=$!
            shot() {  # waits for a message in the log and a moment more, then saves the window
                for _ in $(seq 600); do
                    grep -q "Message: $1" "$DEMO_LOG" && break
                    kill -0 $updater 2>/dev/null || return 0
                    sleep 0.05
                done
                sleep "$3"
                "$tool" shot "Auto Update" "$DEMO_DIR/$2" 2>/dev/null && echo "demo: window saved as $DEMO_DIR/$2"
            }
            "$tool" wait "Auto Update" 20 && shot "Downloading latest version" "${DEMO_SHOTS}downloading.png" 1.5
            shot "Install in progress" "${DEMO_SHOTS}installing.png" 0
            wait $updater
        ' demo "${bus[@]}" "${updater[@]}" || status=$?
        cat "$log"
    fi
}
run_update "$demo/updater.log" window-

echo "demo: updater exited with status $status"
( cd "$demo/root" && find . -type f -exec md5sum {} + | sort -k2 ) >"$demo/root-after.txt"
echo "demo: what changed in the demo root ($demo/root):"
diff --unchanged-line-format= --old-line-format='  before: %L' --new-line-format='  after:  %L' \
    "$demo/root-before.txt" "$demo/root-after.txt" || true

# 5. The next release, 1.3, from a static tree: publish-release writes it beside 1.2's files, and
#    nginx serves the tree where the development service was. Its answer names its files from the
#    root of whatever host serves it.
kill $service 2>/dev/null || true
wait $service 2>/dev/null || true
make_release 1.3
publish 1.3
mkdir -p "$demo/nginx/temp"
cat >"$demo/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
pid $demo/nginx/nginx.pid;
error_log $demo/nginx/error.log;
events { worker_connections 64; }
http {
    access_log $demo/nginx/access.log;
    client_body_temp_path $demo/nginx/temp/body; proxy_temp_path $demo/nginx/temp/proxy;
    fastcgi_temp_path $demo/nginx/temp/fastcgi; uwsgi_temp_path $demo/nginx/temp/uwsgi;
    scgi_temp_path $demo/nginx/temp/scgi;
    default_type application/octet-stream;
    server { listen 127.0.0.1:$port; root $demo/feed; limit_rate 512k; }
}
CONF
# Debian keeps nginx in /usr/sbin, which a user's PATH often lacks.
"$(command -v nginx || echo /usr/sbin/nginx)" -p "$demo/nginx" -c "$demo/nginx/nginx.conf" -e "$demo/nginx/error.log" &
service=$!
for _ in $(seq 50); do curl -sf -o /dev/null "http://$host/api/resources/soft/DEMO/linux/latest" && break; sleep 0.1; done
size=$(stat -c %s "$demo/Demo_1_3.dmg")
echo "demo: nginx on $host serves the static tree $demo/feed with DEMO 1.3 ($size bytes)"
echo "demo: installed: $("$product" | head -1); seed: $(ls "$demo/home/.cache/toravex-updater/seeds/")"
export TORAVEX_LOG=window=info,install=notice,download=info
run_update "$demo/updater-delta.log" window-delta-
echo "demo: updater exited with status $status"
echo "demo: installed: $("$product" | head -1)"
delta=$(grep -o "Delta download of [^:]*: [0-9]* bytes from the seed, [0-9]* bytes from the network" \
    "$demo/updater-delta.log" || true)
if [ -z "$delta" ]; then
    echo "demo: the update to 1.3 did not go through the delta" >&2
    exit 1
fi
network=$(sed 's/.* \([0-9]*\) bytes from the network/\1/' <<<"$delta")
echo "demo: $delta"
echo "demo: the delta fetched $network of $size bytes: $((size - network)) bytes saved"
