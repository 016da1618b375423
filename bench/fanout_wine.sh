#!/usr/bin/env bash
# mobilestream.dll under Wine serving N phone viewers (default 1000) of C
# channels (default 16; viewer i watches channel i mod C) from the Linux load
# client, every viewer through the DLL's listener, for a window of S seconds
# (default 30); prints the load client's result line with the frames lost and
# the wineserver's CPU time over the run, and keeps it in
# build/fanout/results.txt as kind "wine". Not part of the test command: a
# run takes about N x 60 ms to join, then the window.
#
#   bash bench/fanout_wine.sh [N] [SECONDS] [20k|48k|1-30k] [C]
#   bash bench/fanout_wine.sh mixes [N] [SECONDS] [SIZE]   # C = 16, 4 and 1 in turn
#
# Frames: 20k and 48k are all 20480 or 49140 bytes; 1-30k has key frames of
# 30720 bytes and deltas spread over 1024..30720.
#
# Cross-builds the DLL and the Windows host (build/win32-bench), the Linux
# load client (build/normal), and runs in a throwaway Wine prefix.
# FANOUT_WINE_DLL=path serves another build's mobilestream.dll instead, so
# that two builds can be run in turns under the same load.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
if [ "${1:-}" = mixes ]; then
    for c in 16 4 1; do
        bash "$0" "${2:-1000}" "${3:-30}" "${4:-1-30k}" $c
    done
    exit 0
fi
n=${1:-1000}
secs=${2:-30}
size=${3:-20k}
channels=${4:-16}
case $size in
    20k) bytes=20480 ;;
    48k) bytes=49140 ;;
    1-30k) bytes=1024-30720 ;;
    *) echo "frames: 20k, 48k or 1-30k" >&2; exit 2 ;;
esac
out=${FANOUT_OUT:-$root/build/fanout}
linux=${FANOUT_BUILD:-$root/build/normal}
win=$root/build/win32-bench
port=$(( ${FANOUT_PORT_BASE:-18800} + 60 ))
control=$((port + 1))
label=wine-$size-${channels}ch-$n
mkdir -p "$out"

cmake -S "$root" -B "$win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DMS_BUILD_TESTS=OFF >/dev/null
cmake --build "$win" -j 6 --target mobilestream fanout_winhost >/dev/null
cmake -S "$root" -B "$linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$linux" -j 6 --target fanout_load fanout_encode >/dev/null
frames=$out/frames$size.bin
if [ ! -f "$frames" ]; then
    "$linux/bench/fanout_encode" "$frames" $bytes >"$out/encode$size.txt"
fi
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/mobilestream-winebench.XXXXXX")
export WINEPREFIX="$scratch/prefix" WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
host_pid=
profilers=
cleanup() {
    [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$scratch"
}
trap cleanup EXIT
wineboot -i </dev/null >/dev/null 2>&1
wineserver -w
# Our own server, in the foreground of a background job: its CPU time is
# part of what serving costs under Wine (socket calls go through it).
# FANOUT_WINE_TRACE=1: the server traces every request into
# $label.wineserver.txt (slow: for counting requests on a short run).
if [ "${FANOUT_WINE_TRACE:-0}" = 1 ]; then
    wineserver -f -p -d1 >"$out/$label.wineserver.txt" 2>&1 &
else
    wineserver -f -p >/dev/null 2>&1 &
fi
ws_pid=$!
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

# Wine's performance counter counts CLOCK_MONOTONIC_RAW; the load client
# compares the stamps with CLOCK_MONOTONIC.
offset=$(python3 -c 'import time
a = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
r = time.clock_gettime_ns(time.CLOCK_MONOTONIC_RAW)
b = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
print((a + b) // 2 - r)')

mkdir -p "$scratch/host"
dll=${FANOUT_WINE_DLL:-$win/mobilestream.dll}
cp "$dll" "$win/fanout_winhost.exe" "$scratch/host/"
limit=$(( n * 60 / 1000 + secs + 120 ))
(cd "$scratch/host" && exec wine fanout_winhost.exe --port $port --control $control \
    --channels "$channels" --frames "Z:$frames" --limit $limit --clock-offset-ns "$offset" \
    >"$out/$label.server.log" 2>&1 </dev/null) &
host_pid=$!
for _ in $(seq 300); do
    grep -q '^ready' "$out/$label.server.log" 2>/dev/null && break
    kill -0 "$host_pid" 2>/dev/null || break
    sleep 0.1
done
grep -q '^ready' "$out/$label.server.log" || { cat "$out/$label.server.log" >&2; exit 1; }

# FANOUT_WINE_PERF=1 (with a window of 20 s or more): perf profiles of the
# host process and of the wineserver for the same 10 s of the window, from
# 5 s after the ramp, then for 5 s every system call of the host process
# with its time (perf's raw_syscalls events, which slow the calls they
# record: for counts and shares, not for the run's figures);
# bench/wine_profile.py sums both per thread into perf-$label.*.txt.
if [ "${FANOUT_WINE_PERF:-0}" = 1 ]; then
    ramp=$(( n * 60 / 1000 ))
    (sleep $(( ramp + 5 )); perf record -F 999 -g -p "$host_pid" -o "$out/perf-$label.data" \
        -- sleep 10 >/dev/null 2>&1) &
    profilers="$profilers $!"
    (sleep $(( ramp + 5 )); perf record -F 999 -g -p "$ws_pid" \
        -o "$out/perf-$label-wineserver.data" -- sleep 10 >/dev/null 2>&1) &
    profilers="$profilers $!"
    (sleep $(( ramp + 16 )); perf record -e raw_syscalls:sys_enter \
        -e raw_syscalls:sys_exit -p "$host_pid" -o "$out/perf-$label-syscalls.data" \
        -- sleep 5 >/dev/null 2>&1) &
    profilers="$profilers $!"
fi
load1=$(cut -d' ' -f1 /proc/loadavg)
ws0=$(ticks $ws_pid) t0=$(date +%s.%N)
threads=$(( n / 256 )); [ $threads -lt 2 ] && threads=2; [ $threads -gt 8 ] && threads=8
line=$("$linux/bench/fanout_load" --proto phone --port $port --control $control --connections "$n" \
    --channels "$channels" --threads $threads --ramp-us 60000 --warmup 3 --seconds "$secs" --settle 3 \
    --limit $(( limit - 10 )) --label "$label" --latency-out "$out/latency-$label.txt" \
    2>>"$out/$label.load.log" | tee -a "$out/$label.load.log" | grep '^result' || true)
ws1=$(ticks $ws_pid) t1=$(date +%s.%N)
for _ in $(seq 100); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
kill "$host_pid" 2>/dev/null || true
wait "$host_pid" 2>/dev/null || true
host_pid=
[ -n "$line" ] || line="result label=$label failed=$n"
ws_cpu=$(awk -v a="$ws0" -v b="$ws1" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.1f", (b - a) / hz}')
ws_share=$(awk -v c="$ws_cpu" -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", c / (b - a)}')
echo "$line kind=wine size=$size channels=$channels dll=$(sha1sum "$dll" | cut -c1-8) load1_before=$load1 memcpy_s_per_gb= wineserver_cpu_s=$ws_cpu wineserver_cores=$ws_share" |
    tee -a "$out/results.txt"
sed -n 's/^host: /wine host: /p' "$out/$label.server.log"
if [ -n "$profilers" ]; then
    wait $profilers
    base=$(sed -n 's/^ready .*module_base=\([0-9a-fx]*\).*/\1/p' "$out/$label.server.log")
    python3 bench/wine_profile.py samples "$out/perf-$label.data" \
        --pe "$dll=$base" >"$out/perf-$label.threads.txt" || true
    python3 bench/wine_profile.py syscalls "$out/perf-$label-syscalls.data" \
        >"$out/perf-$label.syscalls.txt" || true
    echo "profiles: $out/perf-$label.threads.txt $out/perf-$label.syscalls.txt"
fi
