#!/usr/bin/env bash
# tools/run_host.sh as a newcomer meets it: its own --help, without a build;
# then two runs side by side, each in a folder of its own with its own port
# and page, each serving a phone, with a short status line, and both stopped
# by Ctrl-C (SIGINT) with nothing left running.
# Usage: run_host_check.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(realpath "$1")
build=$(realpath "$2")
name=runhost
outputs=(help.out a.out b.out watch_a.out watch_b.out)
await_seconds=60
source "$(dirname "$0")/process_support.sh"

# --help: its own text, no build, no simulator.
bash "$source_dir/tools/run_host.sh" --help >help.out 2>&1 || fail "--help exited with $?"
head -1 help.out | grep -q '^usage: bash tools/run_host.sh ' || fail "--help gives no usage"
for word in --no-gateway --http --full-status 'run-TIME-PID' MS_RUN_HOST_BIN; do
    grep -q -- "$word" help.out || fail "--help does not tell $word"
done
grep -q 'serving phones\|did not serve' help.out && fail "--help started the simulator"

export MS_RUN_HOST_BIN=$build MS_RUN_HOST_RUNS=$work/runs
# Job control: a background job of a script ignores SIGINT otherwise, as no
# terminal's Ctrl-C would reach it.
set -m
for run in a b; do
    bash "$source_dir/tools/run_host.sh" --channels 2 --port 0 --http 127.0.0.1:0 >$run.out 2>&1 &
    pids+=($!)
done
for run in a b; do
    await $run.out 'Ctrl-C stops' >/dev/null
    grep -q 'not the host.s main 25 fps' $run.out || fail "$run: no word on the phone's rate"
done
port_a=$(await a.out 'serving phones on port [0-9]+' | sed 's/.* //')
port_b=$(await b.out 'serving phones on port [0-9]+' | sed 's/.* //')
page_a=$(await a.out 'http://127\.0\.0\.1:[0-9]+/')
page_b=$(await b.out 'http://127\.0\.0\.1:[0-9]+/')
[ "$port_a" != "$port_b" ] && [ "$page_a" != "$page_b" ] || fail "the runs share a port"
folder_a=$(sed -n "s/^  This run's files: //p" a.out)
folder_b=$(sed -n "s/^  This run's files: //p" b.out)
[ -n "$folder_a" ] && [ "$folder_a" != "$folder_b" ] || fail "the runs share a folder"
grep -q "MobileStreamPort=$port_a" "$folder_a/SysConfig/SysSet.ext" || fail "a's configuration"
grep -q "MobileStreamPort=$port_b" "$folder_b/SysConfig/SysSet.ext" || fail "b's configuration"

# A phone of each run, at the same time; the pages answer.
phone=$build/tools/phone_client
"$phone" watch "127.0.0.1:$port_a" 0 --seconds 3 >watch_a.out 2>&1 &
watch_a=$!
"$phone" watch "127.0.0.1:$port_b" 1 --seconds 3 >watch_b.out 2>&1 || fail "the watch of b failed"
wait "$watch_a" || fail "the watch of a failed"
for run in a b; do
    frames=$(grep -Eo '^summary: frames [0-9]+' watch_$run.out | grep -Eo '[0-9]+$') ||
        fail "$run: no summary"
    [ "$frames" -gt 20 ] || fail "$run: only $frames frames"
done
for page in "$page_a" "$page_b"; do
    python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1] + "channels.json", timeout=5).read()' \
        "$page" || fail "$page does not answer"
done
grep -Eq '^\[[0-9]+ s\] port [0-9]+, 1 phone \| ch0 1\+0 [0-9]+fps \| lost [0-9]+$' a.out ||
    fail "a: no short status line with the phone"
awk '/^\[[0-9]+ s\] / && length($0) > 79 { exit 1 }' a.out b.out || fail "a status line is too long"

for pid in "${pids[@]}"; do kill -INT "$pid"; done
for pid in "${pids[@]}"; do wait "$pid" || true; done
pids=()
for folder in "$folder_a" "$folder_b"; do
    [ ! -e "$folder/pid" ] || fail "$folder still marked running"
    for f in host_sim.log gateway.log; do
        [ -s "$folder/$f" ] || fail "$folder/$f is missing or empty"
        [ "$(tr -d '\000' <"$folder/$f" | wc -c)" = "$(wc -c <"$folder/$f")" ] ||
            fail "$folder/$f holds NUL bytes"
    done
done
grep -q "serving phones on port $port_a" "$folder_a/host_sim.log" || fail "a's log is not a's"
left=$(pgrep -f -- "--dir $work/runs|--connect 127.0.0.1:($port_a|$port_b) " || true)
[ -z "$left" ] || fail "still running after Ctrl-C: $left"
echo "ok: two runs side by side on ports $port_a and $port_b"
