#!/usr/bin/env bash
# The whole test suite: installs what it needs, then builds and runs the
# tests in a Release build, in a Clang build that checks the lock contracts
# (-Wthread-safety), under AddressSanitizer with UndefinedBehaviorSanitizer,
# under ThreadSanitizer, a short run of every fuzz target, and the Windows
# DLL's tests under Wine. Every build treats warnings as errors.
#
# The tests mostly wait on sockets and clocks, so while one stage's tests run
# the next stage builds, at a lower priority, and ctest runs more cases at
# once than there are cores. The cases labelled "slow" (they wait 4 s or more
# by design) run in the Release, TSan and Windows stages.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
test_jobs=$((jobs * 4))
[ "$test_jobs" -lt 8 ] && test_jobs=8
[ "$test_jobs" -gt 16 ] && test_jobs=16
begun=$SECONDS
logs=$(mktemp -d "${TMPDIR:-/tmp}/mobilestream-tests.XXXXXX")
trap 'rm -rf "$logs"' EXIT

bash tools/install_deps.sh

stage() { echo "== $1 ($((SECONDS - begun)) s) =="; }

# The sanitizer builds optimise less and keep line tables only: their
# reports still name every line, and they build in about half the time.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

configure_and_build() {
    local name=$1
    shift
    cmake -S "$root" -B "$root/build/$name" -DMS_WERROR=ON "$@" >/dev/null
    cmake --build "$root/build/$name" -j "$jobs" >/dev/null
}

# Starts a stage's build in the background; finish_build waits for it.
build_pid=""
build_name=""
start_build() {
    build_name=$1
    shift
    (renice -n 10 -p "$BASHPID" >/dev/null && "$@") >"$logs/$build_name.log" 2>&1 &
    build_pid=$!
}
finish_build() {
    if ! wait "$build_pid"; then
        echo "== $build_name build FAILED =="
        tail -60 "$logs/$build_name.log"
        exit 1
    fi
}

run_cases() {
    local name=$1
    shift
    stage "$name tests"
    (cd "$root/build/$name" && ctest -j "$test_jobs" --output-on-failure --timeout 300 "$@")
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# Release: the optimised build that users get.
stage "release build"
configure_and_build release -DCMAKE_BUILD_TYPE=Release
# Clang: the analysis needs no optimiser and no debug information.
start_build clang configure_and_build clang -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS_DEBUG=-O0
run_cases release
finish_build

start_build asan configure_and_build asan -DMS_SANITIZE=address "${sanitizer_flags[@]}"
run_cases clang -LE slow
finish_build

start_build tsan configure_and_build tsan -DMS_SANITIZE=thread "${sanitizer_flags[@]}"
run_cases asan -LE slow
finish_build

# The fuzz targets and the Windows programs build while TSan runs.
build_windows=true
[ -f tools/run_windows_tests.sh ] && build_windows="bash tools/run_windows_tests.sh --build-only"
start_build "fuzz and win32" bash -c "source fuzz/build.sh && $build_windows"
run_cases tsan
finish_build

stage "fuzz smoke"
bash fuzz/run_smoke.sh 2

if [ -f tools/run_windows_tests.sh ]; then
    stage "windows"
    bash tools/run_windows_tests.sh
fi
stage "all passed"
