#!/usr/bin/env bash
# The whole test suite: installs what it needs, then builds and runs the
# tests in a normal build, under AddressSanitizer with UndefinedBehavior-
# Sanitizer, under ThreadSanitizer, and the Windows DLL's tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash tools/install_deps.sh

run_linux() {
    local name=$1 sanitize=$2
    local dir="$root/build/$name"
    echo "== $name build =="
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMS_SANITIZE="$sanitize" >/dev/null
    cmake --build "$dir" -j "$jobs" >/dev/null
    (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 300)
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run_linux normal ""
run_linux asan address
run_linux tsan thread

if [ -f tools/run_windows_tests.sh ]; then
    bash tools/run_windows_tests.sh
fi
