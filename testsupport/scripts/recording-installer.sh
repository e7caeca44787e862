#!/bin/sh
# Stands in for the package installer in tests: called as "-recover -target DIR" it does nothing;
# called as "-verboseR -target DIR -pkg PKG", it
# records its arguments, environment and umask in DIR, adds PKG's path to DIR/installer-runs, and
# copies PKG to DIR/installed.pkg. A
# package whose content contains "fail" is refused with two stderr lines and status 1.
if [ "$#" -eq 3 ] && [ "$1" = -recover ] && [ "$2" = -target ]; then
    exit 0  # nothing of its own to roll back
fi
if [ "$#" -ne 5 ] || [ "$1" != -verboseR ] || [ "$2" != -target ] || [ "$4" != -pkg ]; then
    echo "recording-installer: bad arguments" >&2
    exit 2
fi
target=$3
package=$5
printf '%s\n' "$@" > "$target/installer-argv"
printf '%s\n' "$package" >> "$target/installer-runs"
env > "$target/installer-env"
umask > "$target/installer-umask"
if grep -q fail "$package"; then
    echo "recording-installer: checking the package" >&2
    echo "recording-installer: package refused" >&2
    exit 1
fi
cp "$package" "$target/installed.pkg"
