#!/usr/bin/env bash
# The demo update: a whole real update on this machine, touching nothing outside build/.
#  1. builds a demo product in versions 1.1 and 1.2, and "installs" 1.1 into a demo root;
#  2. builds the 1.2 release (a flat package inside a disk image) and publishes it on the
#     development resources service, the updater's default resources host;
#  3. starts a private system bus with the privileged helper, whose root is the demo root, and a
#     stand-in polkit authority set to allow;
#  4. runs the updater for the product DEMO, which downloads, verifies, installs silently through
#     the bus and the helper, and relaunches the product, which then says it is 1.2.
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
mkdir -p "$demo/releases" "$demo/files" "$demo/home" "$demo/root/opt/demo-product/bin" "$demo/payload/bin"

# 1. Version 1.1 is what the user has.
cp "$build/tools/demo-product/demo_product_1_1" "$demo/root/opt/demo-product/bin/demo-product"
product=$demo/root/opt/demo-product/bin/demo-product
echo "demo: installed: $("$product" | head -1)"

# 2. The 1.2 release: the program in a flat package's Payload, the package in a disk image.
cp "$build/tools/demo-product/demo_product_1_2" "$demo/payload/bin/demo-product"
bash "$root/scripts/make-flat-package.sh" "$demo/DemoProduct.pkg" "$demo/payload" \
    --install-location /opt/demo-product --identifier com.toravex.demo-product --version 1.2
bash "$root/scripts/make-disk-image.sh" "$demo/files/Demo_1_2.dmg" "$demo/DemoProduct.pkg"
size=$(stat -c %s "$demo/files/Demo_1_2.dmg")
md5=$(md5sum "$demo/files/Demo_1_2.dmg" | cut -c1-32)
# The maker signs the release's statement (product, version, file, digests) with the build's
# development key; the updater and the helper were built with its public half.
signed=$("$build/tools/sign-release/sign-release" sign "$build/release-key.pem" "$demo/files/Demo_1_2.dmg" \
    --sku DEMO --version 1.2)
cat >"$demo/releases/DEMO.json" <<JSON
{"product_sku": "DEMO", "name": "Demo Product", "version": "1.2",
 "permalink": "{base}/files/Demo_1_2.dmg", "resources_site_link": "http://127.0.0.1:$port/",
 "size": $size, "checksum": "$md5",
 $signed}
JSON
echo "demo: release 1.2 signed by the maker's key: $(grep -o '"signature": "[^"]\{16\}' <<<"$signed")..."
( cd "$demo/root" && find . -type f -exec md5sum {} + | sort -k2 ) >"$demo/root-before.txt"

# Served at 128 KiB/s, so that the download can be watched.
"$build/tools/resources-service/resources-service" --releases "$demo/releases" --files "$demo/files" \
    --port "$port" --rate 131072 >"$demo/service.log" 2>&1 &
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
status=0
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    "${bus[@]}" "${updater[@]}" | tee "$demo/updater.log" || status=$?
else
    export DEMO_BUILD=$build DEMO_DIR=$demo
    bash "$root/scripts/with-xvfb.sh" bash -c '
        tool=$DEMO_BUILD/tools/x11-window-tool/x11_window_tool
        "$tool" prepare
        "$@" >"$DEMO_DIR/updater.log" 2>&1 &
        updater=$!
        shot() {  # waits for a message in the log and a moment more, then saves the window
            for _ in $(seq 600); do
                grep -q "Message: $1" "$DEMO_DIR/updater.log" && break
                kill -0 $updater 2>/dev/null || return 0
                sleep 0.05
            done
            sleep "$3"
            "$tool" shot "Auto Update" "$DEMO_DIR/$2" 2>/dev/null && echo "demo: window saved as $DEMO_DIR/$2"
        }
        "$tool" wait "Auto Update" 20 && shot "Downloading latest version" window-downloading.png 1.5
        shot "Install in progress" window-installing.png 0
        wait $updater
    ' demo "${bus[@]}" "${updater[@]}" || status=$?
    cat "$demo/updater.log"
fi

echo "demo: updater exited with status $status"
( cd "$demo/root" && find . -type f -exec md5sum {} + | sort -k2 ) >"$demo/root-after.txt"
echo "demo: what changed in the demo root ($demo/root):"
diff --unchanged-line-format= --old-line-format='  before: %L' --new-line-format='  after:  %L' \
    "$demo/root-before.txt" "$demo/root-after.txt" || true
