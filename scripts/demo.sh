#!/usr/bin/env bash
# Sets up, builds and runs the updater. Until the update window exists this shows its usage.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
status=0
"${BUILD_DIR:-$root/build}/updatemanager/updater/updater" || status=$?
echo "updater exited with status $status"
