#!/usr/bin/env bash
# Builds the helper's request fuzzer with clang-14 (libFuzzer and AddressSanitizer) and runs it on
# a copy of helper/fuzz/corpus for SECONDS (default 60). New inputs are kept in the build folder.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
out=${FUZZ_DIR:-$root/build/fuzz}

missing=()
command -v clang++-14 >/dev/null || missing+=(clang-14)
[ -n "$(ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null)" ] || missing+=(libclang-rt-14-dev)
if [ "${#missing[@]}" -gt 0 ]; then
    echo "fuzz.sh: install these Debian packages first: ${missing[*]}" >&2
    exit 1
fi

mkdir -p "$out/corpus"
clang++-14 -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -I"$root/helper/src" \
    "$root/helper/fuzz/request_fuzzer.cpp" "$root/helper/src/Request.cpp" -o "$out/request_fuzzer"
cp -n "$root"/helper/fuzz/corpus/* "$out/corpus/"
"$out/request_fuzzer" -max_total_time="$seconds" -max_len=4096 -artifact_prefix="$out/" \
    "$out/corpus" "$root/helper/fuzz/corpus"
