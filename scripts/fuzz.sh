#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 (libFuzzer, AddressSanitizer with LeakSanitizer, and
# UndefinedBehaviorSanitizer) and runs each for SECONDS (default 60), one after the other, or only
# TARGET. Fails when a target crashes, leaks, runs out of memory or takes longer than TIMEOUT
# seconds (default 30) on one input.
#   scripts/fuzz.sh [SECONDS] [TARGET]
# The targets are what updater_add_fuzzer declares (cmake/Fuzzing.cmake): the build lists them
# in fuzzers.txt. Each run starts from the target's corpus in the source tree; new inputs stay in
# the build folder (build-fuzz/, or FUZZ_DIR), under corpus/TARGET, and a failing input is
# written to artifacts/. Copy a failing input into the source corpus once it is fixed, so that
# the suite's replay keeps it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
only=${2:-}
timeout=${TIMEOUT:-30}
build=${FUZZ_DIR:-$root/build-fuzz}

bash "$root/scripts/setup.sh"
missing=()
command -v clang++-14 >/dev/null || missing+=(clang-14)
[ -n "$(ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null)" ] || missing+=(libclang-rt-14-dev)
if [ "${#missing[@]}" -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "fuzz.sh: install these Debian packages first (as root): ${missing[*]}" >&2
        exit 1
    fi
    echo "fuzz.sh: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends "${missing[@]}" || { apt-get update && apt-get install -y --no-install-recommends "${missing[@]}"; }
fi

# Not enum: POCO keeps any status number of an answer in its HTTPStatus enumeration.
flags="-g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
flags+=" -fno-sanitize=enum"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUPDATER_BUILD_TESTS=OFF -DUPDATER_BUILD_FUZZERS=ON \
    -DUPDATER_ALLOW_UNSIGNED=ON \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 "${launcher[@]}" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null

targets=()
while read -r name corpus; do
    [ -z "$only" ] || [ "$name" = "$only" ] && targets+=("$name")
done < "$build/fuzzers.txt"
if [ "${#targets[@]}" -eq 0 ]; then
    echo "fuzz.sh: no target named $only; there are: $(cut -d' ' -f1 "$build/fuzzers.txt" | paste -sd' ')" >&2
    exit 2
fi
cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]}"

# A caller's own options come last and win.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Targets that write files (the package installer's) run several times faster on a tmpfs.
[ -w /dev/shm ] && export TMPDIR=${TMPDIR:-/dev/shm}
failed=()
while read -r name corpus; do
    [[ " ${targets[*]} " == *" $name "* ]] || continue
    mkdir -p "$build/corpus/$name" "$build/artifacts" "$build/logs"
    echo "fuzz.sh: $name for ${seconds}s"
    # The first folder gets the new inputs; the source corpus is only read.
    if "$build/$name" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$name-" "$build/corpus/$name" "$corpus" >"$build/logs/$name.log" 2>&1; then
        # The last status line: executions, coverage (cov) and features (ft).
        grep -E '^#[0-9]+' "$build/logs/$name.log" | tail -n 1
        grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$build/logs/$name.log"
    else
        tail -n 40 "$build/logs/$name.log"
        echo "fuzz.sh: $name FAILED; the input is in $build/artifacts/, the log in $build/logs/$name.log" >&2
        failed+=("$name")
    fi
done < "$build/fuzzers.txt"
if [ "${#failed[@]}" -gt 0 ]; then
    echo "fuzz.sh: failed: ${failed[*]}" >&2
    exit 1
fi
