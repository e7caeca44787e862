#!/usr/bin/env bash
# Sets up, builds and runs every test. Suites that need a display start their own Xvfb. Then the
# system test checks the Debian package with the real bus and polkit (as root only; it skips
# otherwise).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" -DUPDATER_BUILD_TESTS=ON
(cd "${BUILD_DIR:-$root/build}" && ctest --output-on-failure --parallel "$(nproc)" --timeout 300)
bash "$root/scripts/system-test.sh"
