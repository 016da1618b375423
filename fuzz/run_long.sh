#!/usr/bin/env bash
# The long run: every fuzz target at once for a bounded time, growing its
# corpus under build/fuzz/corpus; prints the executions of each at the end,
# with the edges it covered (libFuzzer's cov) and its features (ft).
# Findings land in build/fuzz/artifacts. A target that runs a whole session
# per input gets several worker processes (-fork), the others one core.
# Usage: fuzz/run_long.sh [seconds, default 1200] [session workers, default 4]
set -euo pipefail
seconds=${1:-1200}
session_workers=${2:-4}
source "$(dirname "$0")/build.sh"
mkdir -p "$fuzz_dir/artifacts" "$fuzz_dir/logs"
pids=()
for target in "${fuzz_targets[@]}"; do
    corpus="$fuzz_dir/corpus/$target"
    mkdir -p "$corpus"
    parallel=()
    case $target in
        fuzz_session | fuzz_stream_commands) parallel=(-fork="$session_workers") ;;
    esac
    "$fuzz_bin/$target" "${parallel[@]}" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$fuzz_dir/artifacts/$target-" \
        "$corpus" "$root/fuzz/corpus/${target#fuzz_}" >"$fuzz_dir/logs/$target.log" 2>&1 &
    pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
    target=${fuzz_targets[$i]}
    wait "${pids[$i]}" || status=1
    log="$fuzz_dir/logs/$target.log"
    # One process reports its units; a forking run only its running total,
    # so either search may find nothing.
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' |
        tail -1 || true)
    [ -n "$runs" ] || runs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#' || true)
    coverage=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 || true)
    printf '%-24s %12s executions  %-22s%s\n' "$target" "${runs:-?}" "${coverage:-cov: ?}" \
        "$(grep -q 'ERROR\|check failed' "$log" && echo '  FINDING' || true)"
done
exit $status
