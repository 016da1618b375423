#!/usr/bin/env bash
# The Windows DLL serving a Linux phone: a stream recorded on Linux from the
# Linux host simulator is replayed by the 32-bit Windows host simulator under
# Wine, which loads mobilestream.dll; the Linux phone client records channel 0
# from it, and the recording must decode frame for frame.
# Usage: windows_video.sh WIN_HOST_SIM.exe LINUX_HOST_SIM PHONE_CLIENT
# (under the caller's Wine prefix).
set -euo pipefail
win_host_sim=$(realpath "$1")
host_sim=$2
phone=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/mobilestream-winvideo.XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
export MOBILESTREAM_REGISTRY="$work/registry.ini"

fail() {
    echo "FAILED: $*" >&2
    for f in linux_host.out win_host.out record.out watch.out watch.err; do
        [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
    done
    exit 1
}

await() {  # up to 30 s: Wine starts slowly
    local file=$1 pattern=$2
    for _ in $(seq 300); do
        if grep -Eo "$pattern" "$file" 2>/dev/null | head -1 | grep .; then return 0; fi
        sleep 0.1
    done
    fail "no '$pattern' in $file"
}

"$host_sim" --channels 1 --dir linux_host --port 0 --seconds 8 >linux_host.out 2>&1 &
pids+=($!)
port=$(await linux_host.out 'serving phones on port [0-9]+' | sed 's/.* //')
"$phone" watch "127.0.0.1:$port" 0 --out linux.h264 --seconds 3 >record.out 2>&1 ||
    fail "recording on Linux failed"

wine "$win_host_sim" --channels 1 --dir win_host --port 0 --seconds 15 \
    --replay linux.h264 >win_host.out 2>&1 </dev/null &
pids+=($!)
port=$(await win_host.out 'serving phones on port [0-9]+' | sed 's/.* //')
"$phone" watch "127.0.0.1:$port" 0 --out windows.h264 --seconds 4 >watch.out 2>watch.err ||
    fail "watch of the Windows host failed"
recorded=$(grep -Eo 'recorded [0-9]+ frames' watch.out | grep -Eo '[0-9]+') || fail "no recording"
[ "$recorded" -gt 25 ] || fail "only $recorded frames from the Windows host"
"$phone" decode windows.h264 >decode.out 2>&1 || fail "windows.h264: $(cat decode.out)"
grep -q "^decoded $recorded of $recorded frames, 0 errors, 352x288$" decode.out ||
    fail "windows.h264: $(cat decode.out), $recorded frames recorded"
echo "ok: $recorded frames from mobilestream.dll under Wine"
