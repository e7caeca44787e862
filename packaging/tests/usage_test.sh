#!/usr/bin/env bash
# The manual pages' synopses are the programs' usage lines and the README's.
#   usage_test.sh README UPDATER_MAN PACKAGE_INSTALLER_MAN UPDATER PACKAGE_INSTALLER
set -uo pipefail
readme=$1
failures=0
synopsis() { sed -n '/^# SYNOPSIS/,/^# /s/^`\(.*\)`$/\1/p' "$1"; }
# manual source | the program's usage text
while IFS='|' read -r page usage; do
    line=$(synopsis "$page")
    if [ -z "$line" ]; then echo "FAILED: $page has no synopsis"; failures=$((failures + 1)); continue; fi
    if ! grep -q -x -F -- "Usage: $line" <<<"$usage"; then
        echo "FAILED: the usage text differs from $page: $line"; echo "$usage"; failures=$((failures + 1))
    fi
    if ! grep -q -x -F -- "$line" "$readme"; then
        echo "FAILED: the README has no line \"$line\""; failures=$((failures + 1))
    fi
done <<ROWS
$2|$(env -u DISPLAY -u WAYLAND_DISPLAY "$4" 2>&1 | head -1)
$3|$("$5" --help 2>&1 | head -1)
ROWS
[ "$failures" -eq 0 ] && echo "ok: the synopses agree"
