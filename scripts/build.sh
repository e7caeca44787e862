#!/usr/bin/env bash
# Configures and builds the project into build/ (override with BUILD_DIR). Extra arguments go to CMake.
# A development build signs its releases with a key pair of its own, made once in the build folder
# (release-key.pem, private, and release-key.pub); the tests and the demo sign with it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
mkdir -p "$build"
if [ ! -s "$build/release-key.pem" ] || [ ! -s "$build/release-key.pub" ]; then
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$build/release-key.pem")
    openssl pkey -in "$build/release-key.pem" -pubout -outform DER | tail -c 32 | base64 > "$build/release-key.pub"
fi
# ccache, where the machine has it, lets a fresh checkout reuse what an earlier one compiled.
launcher=()
if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" -DUPDATER_PUBLIC_KEY="$(cat "$build/release-key.pub")" \
    -DUPDATER_TEST_SIGNING_KEY="$build/release-key.pem" "$@" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
