#!/usr/bin/env bash
# Configures fresh trees of the project and checks what a packager meets before building: the
# default prefix, the warning about the development resources host, and an install refused
# under a prefix other than the configured one.
#   configure_test.sh SOURCE_DIR SCRATCH_DIR
set -uo pipefail
source_dir=$1 scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
failures=0
check() {  # DESCRIPTION COMMAND...: counts a failure when the command fails
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
has() { grep -q -- "$2" "$1"; }
lacks() { ! grep -q -- "$2" "$1"; }

warning="UPDATER_RESOURCES_HOST is the development service"
common=-DUPDATER_ALLOW_UNSIGNED=ON  # these trees need no release key
# name | configure arguments | warned about the resources host
while IFS='|' read -r name arguments warned; do
    tree=$scratch/$name
    # shellcheck disable=SC2086  # the arguments are words
    cmake -S "$source_dir" -B "$tree" -G Ninja $common $arguments >"$tree.log" 2>&1 ||
        { cat "$tree.log"; echo "FAILED: $name: configure"; failures=$((failures + 1)); continue; }
    if [ "$warned" = yes ]; then check "$name: warns" has "$tree.log" "$warning"
    else check "$name: no warning" lacks "$tree.log" "$warning"; fi
    check "$name: prefix /usr" has "$tree/CMakeCache.txt" "^CMAKE_INSTALL_PREFIX:PATH=/usr$"
    check "$name: service file names the helper under /usr" has \
        "$tree/packaging/com.Toravex.UpdaterHelper.service" "^Exec=/usr/libexec/toravex-updater/UpdaterHelper$"
done <<'ROWS'
release|-DUPDATER_BUILD_TESTS=OFF|yes
maker host|-DUPDATER_BUILD_TESTS=OFF -DUPDATER_RESOURCES_HOST=updates.example.com|no
with tests|-DUPDATER_BUILD_TESTS=ON|no
ROWS

# The service file and the installer path the helper allows are fixed at configure time.
tree=$scratch/release
cmake --install "$tree" --prefix "$scratch/elsewhere" >"$scratch/install.log" 2>&1
check "install under another prefix fails" test $? -ne 0
check "install under another prefix says why" has "$scratch/install.log" "configured for the prefix /usr"
check "install under another prefix writes nothing" test ! -e "$scratch/elsewhere"

rm -rf "$scratch"
[ "$failures" -eq 0 ]
