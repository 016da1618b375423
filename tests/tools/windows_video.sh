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
name=winvideo
outputs=(linux_host.out win_host.out record.out watch.out watch.err)
await_seconds=30  # Wine starts slowly
source "$(dirname "$0")/process_support.sh"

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
recorded=$(check_recording watch.out windows.h264)
echo "ok: $recorded frames from mobilestream.dll under Wine"
