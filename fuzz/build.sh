#!/usr/bin/env bash
# Builds the fuzz targets with Clang, AddressSanitizer and UndefinedBehavior-
# Sanitizer into build/fuzz (or $MS_FUZZ_BUILD); sourced by run_smoke.sh and
# run_long.sh, which use $fuzz_bin afterwards.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fuzz_dir=${MS_FUZZ_BUILD:-$root/build/fuzz}
fuzz_bin="$fuzz_dir/fuzz"
cmake -S "$root" -B "$fuzz_dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMS_SANITIZE=address -DMS_WERROR=ON -DMS_FUZZ=ON -DMS_BUILD_TESTS=OFF -DMS_BUILD_BENCH=OFF >/dev/null
cmake --build "$fuzz_dir" -j "$(nproc)" --target fuzz_targets >/dev/null
fuzz_targets=()
for source in "$root"/fuzz/fuzz_*.cpp; do
    fuzz_targets+=("$(basename "$source" .cpp)")
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
