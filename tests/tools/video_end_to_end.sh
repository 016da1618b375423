#!/usr/bin/env bash
# Real video from end to end, as processes on loopback: the host simulator
# loads the library and encodes two channels; a phone watches channel 0,
# records, snapshots and asks for a lower rate (compact packets); a relay
# endpoint receives channel 1 over the library's outbound connection (full
# 412-byte packets). Both recordings must
# decode frame for frame with no decoder error.
# Usage: video_end_to_end.sh HOST_SIM PHONE_CLIENT
set -euo pipefail
host_sim=$1
phone=$2
name=e2e
outputs=(host.out relay.out relay.err watch.out watch.err)
source "$(dirname "$0")/process_support.sh"

png_size() {  # the IHDR's big-endian width and height
    local bytes
    bytes=($(od -An -tu1 -j16 -N8 "$1"))
    echo "$(( (bytes[0] << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3] ))x$(( (bytes[4] << 24) | (bytes[5] << 16) | (bytes[6] << 8) | bytes[7] ))"
}

"$phone" relay-endpoint --port 0 --version 1 --out relay.h264 --seconds 6 >relay.out 2>relay.err &
pids+=($!)
relay_port=$(await relay.out 'listening on 127\.0\.0\.1:[0-9]+' | sed 's/.*://')

"$host_sim" --channels 2 --dir host --port 0 --seconds 10 \
    --relay "127.0.0.1:$relay_port:1" >host.out 2>&1 &
pids+=($!)
port=$(await host.out 'serving phones on port [0-9]+' | sed 's/.* //')

"$phone" watch "127.0.0.1:$port" 0 --out ch0.h264 --snapshot ch0.png \
    --set-rate 1 --get-rate --command-at 2 --seconds 5 >watch.out 2>watch.err ||
    fail "watch exited with $?"

recorded=$(check_recording watch.out ch0.h264)
[ "$(png_size ch0.png)" = 352x288 ] || fail "ch0.png is $(png_size ch0.png)"

# SetRate below the current rate moves the channel one level down; the
# simulator applies that profile, and GetRate reports its rate.
first_rate=$(grep -Eo 'rate [0-9]+ first frame [0-9]+' watch.out | head -1 | awk '{print $2}')
rate=$(grep -Eo 'GetRate reply: channel 0 rate [0-9]+' watch.out | awk '{print $6}') ||
    fail "no GetRate reply"
[ "$rate" -lt "$first_rate" ] || fail "rate $rate after SetRate, $first_rate before"
grep -Eq "channel 0 applies remote [0-4]: $rate fps" host.out ||
    fail "the simulator did not apply the $rate fps profile"

wait "${pids[0]}" || fail "relay-endpoint exited with $?"
grep -Eq 'registration from 127\.0\.0\.1:[0-9]+: channel 1, 352x288, data 484f5300' relay.out ||
    fail "no registration for channel 1"
relayed=$(check_recording relay.out relay.h264)
echo "ok: $recorded frames watched at rates $first_rate then $rate, $relayed relayed"
