#!/usr/bin/env bash
# The long run: every fuzz target at once, each on one core for a bounded
# time, growing its corpus under build/fuzz/corpus; prints the executions of
# each at the end. Findings land in build/fuzz/artifacts.
# Usage: fuzz/run_long.sh [seconds, default 1200]
set -euo pipefail
seconds=${1:-1200}
source "$(dirname "$0")/build.sh"
mkdir -p "$fuzz_dir/artifacts" "$fuzz_dir/logs"
pids=()
for target in "${fuzz_targets[@]}"; do
    corpus="$fuzz_dir/corpus/$target"
    mkdir -p "$corpus"
    "$fuzz_bin/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$fuzz_dir/artifacts/$target-" \
        "$corpus" "$root/fuzz/corpus/${target#fuzz_}" >"$fuzz_dir/logs/$target.log" 2>&1 &
    pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
    target=${fuzz_targets[$i]}
    wait "${pids[$i]}" || status=1
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$fuzz_dir/logs/$target.log" |
           grep -o '[0-9]*$' || echo "?")
    printf '%-24s %12s executions%s\n' "$target" "$runs" \
        "$(grep -q 'ERROR\|check failed' "$fuzz_dir/logs/$target.log" && echo '  FINDING' || true)"
done
exit $status
