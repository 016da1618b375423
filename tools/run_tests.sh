#!/usr/bin/env bash
# The whole test suite: installs what it needs, then builds and runs the
# tests in a Release build, in a Clang build that checks the lock contracts
# (-Wthread-safety), under AddressSanitizer with UndefinedBehaviorSanitizer,
# under ThreadSanitizer, a short run of every fuzz target, and the Windows
# DLL's tests under Wine. Every build treats warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash tools/install_deps.sh

run_linux() {
    local name=$1 sanitize=$2
    shift 2
    local dir="$root/build/$name"
    echo "== $name build =="
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMS_SANITIZE="$sanitize" \
        -DMS_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs" >/dev/null
    (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 300)
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# Release: the optimised build that users get.
run_linux release "" -DCMAKE_BUILD_TYPE=Release
# Debug: the analysis needs no optimiser, and the build stays quick.
run_linux clang "" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++
run_linux asan address
run_linux tsan thread

echo "== fuzz smoke =="
bash fuzz/run_smoke.sh 2

if [ -f tools/run_windows_tests.sh ]; then
    bash tools/run_windows_tests.sh
fi
