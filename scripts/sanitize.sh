#!/usr/bin/env bash
# Builds the project and its test suites under a sanitizer, in a build folder of its own, and runs
# the whole suite there:
#   scripts/sanitize.sh asan [CTEST_ARG...]   AddressSanitizer with UndefinedBehaviorSanitizer
#   scripts/sanitize.sh tsan [CTEST_ARG...]   ThreadSanitizer
# The build goes to build-asan/ or build-tsan/ (override with BUILD_DIR). Any report fails the
# program that made it, and with it the test. Extra arguments go to ctest, e.g. -R updatemanager.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-}
case "$kind" in
    # Not enum: POCO keeps any status number of an answer in its HTTPStatus enumeration.
    asan) flags="-fsanitize=address,undefined -fno-sanitize=enum -fno-sanitize-recover=undefined -fno-omit-frame-pointer" ;;
    tsan) flags="-fsanitize=thread" ;;
    *) echo "usage: sanitize.sh asan|tsan [CTEST_ARG...]" >&2; exit 2 ;;
esac
shift
build=${BUILD_DIR:-$root/build-$kind}

bash "$root/scripts/setup.sh"
# Debug: assertions on, nothing optimised away, and JUCE's debug paths exercised too. build.sh
# gives the tree a development release key of its own.
BUILD_DIR=$build bash "$root/scripts/build.sh" -DUPDATER_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags"

# Child processes (the updater under test, the service) inherit these.
export ASAN_OPTIONS="abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"
cd "$build"
# Sanitized programs run several times slower: a generous time-out per test.
ctest --output-on-failure --timeout 1200 "$@"
