#!/usr/bin/env bash
# Makes an installer disk image: an ISO 9660 image (with Rock Ridge names) whose top level holds
# the given files, as a release's .dmg does for this platform's image reader.
#   make-disk-image.sh OUT.dmg FILE [FILE...]
set -euo pipefail
[ "$#" -ge 2 ] || { echo "usage: make-disk-image.sh OUT.dmg FILE [FILE...]" >&2; exit 2; }
out=$1
shift
staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
cp -R -- "$@" "$staging/"
rm -f -- "$out"
xorriso -as mkisofs -quiet -R -V RELEASE -o "$out" "$staging" 2>/dev/null
