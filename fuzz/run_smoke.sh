#!/usr/bin/env bash
# A short run of every fuzz target over its committed seeds (regression
# inputs included), side by side; fails when any target finds a fault.
# Usage: fuzz/run_smoke.sh [seconds per target, default 2]
set -euo pipefail
seconds=${1:-2}
source "$(dirname "$0")/build.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
pids=()
for target in "${fuzz_targets[@]}"; do
    seeds="$root/fuzz/corpus/${target#fuzz_}"
    mkdir -p "$scratch/$target"
    # New inputs go to the scratch folder, never into the committed seeds.
    "$fuzz_bin/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
        -artifact_prefix="$scratch/$target-" "$scratch/$target" "$seeds" \
        >"$scratch/$target.log" 2>&1 &
    pids+=($!)
done
for i in "${!pids[@]}"; do
    target=${fuzz_targets[$i]}
    if wait "${pids[$i]}"; then
        echo "fuzz $target: $(grep -o 'Done [0-9]* runs' "$scratch/$target.log" | tail -1)"
    else
        echo "fuzz $target FAILED:"
        tail -40 "$scratch/$target.log"
        mkdir -p "$fuzz_dir/artifacts"
        cp "$scratch/$target"-* "$fuzz_dir/artifacts/" 2>/dev/null || true
        status=1
    fi
done
exit $status
