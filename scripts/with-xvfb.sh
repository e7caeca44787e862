#!/usr/bin/env bash
# Runs a command with DISPLAY pointing at a private Xvfb server that lives as long as the command.
# Xvfb picks a free display number itself (-displayfd), so parallel runs do not collide, and keeps
# its state when clients come and go (-noreset), as a desktop session does.
set -euo pipefail
[ "$#" -ge 1 ] || { echo "usage: with-xvfb.sh COMMAND [ARG...]" >&2; exit 2; }
command -v Xvfb >/dev/null || { echo "with-xvfb.sh: Xvfb is not installed (run scripts/setup.sh)" >&2; exit 2; }

fifo_dir=$(mktemp -d)
mkfifo "$fifo_dir/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$fifo_dir/display" 2>/dev/null &
xvfb_pid=$!
cleanup() { kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; rm -rf "$fifo_dir"; }
trap cleanup EXIT
read -r -t 20 number <"$fifo_dir/display" || { echo "with-xvfb.sh: Xvfb did not start" >&2; exit 2; }
DISPLAY=":$number" "$@"
