#!/usr/bin/env bash
# The example host serving a phone: a stream recorded from the host
# simulator is fed by the example host (built against the installed
# package), a phone client watches channel 0, and its recording must decode
# frame for frame; Ctrl-C (SIGINT) must stop the host cleanly, with its
# counters printed. Under Wine (a .exe) it stops at its --seconds instead.
# Usage: example_host.sh EXAMPLE_HOST HOST_SIM PHONE_CLIENT [RECORDING]
# (a RECORDING given is used instead of a new one).
set -euo pipefail
example=$(realpath "$1")
host_sim=$(realpath "$2")
phone=$(realpath "$3")
recording=${4:+$(realpath "$4")}
name=example
outputs=(sim.out record.out example/host.out watch.out watch.err)
await_seconds=30  # Wine starts slowly
source "$(dirname "$0")/process_support.sh"

# A port that binds now, below the range the system hands out to outgoing
# connections.
free_port() {
    python3 - <<'EOF'
import random, socket
for port in random.sample(range(20000, 32000), 200):
    with socket.socket() as s:
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            continue
        print(port)
        break
EOF
}

if [ -z "$recording" ]; then
    "$host_sim" --channels 1 --dir sim --port 0 --seconds 8 >sim.out 2>&1 &
    pids+=($!)
    port=$(await sim.out 'serving phones on port [0-9]+' | sed 's/.* //')
    "$phone" watch "127.0.0.1:$port" 0 --out recording.h264 --seconds 2 >record.out 2>&1 ||
        fail "recording from the host simulator failed"
    recording=$work/recording.h264
fi

port=$(free_port)
[ -n "$port" ] || fail "no free port"
mkdir example
if [[ "$example" == *.exe ]]; then
    (cd example && exec wine "$example" "$recording" --port "$port" --seconds 15 \
        >host.out 2>&1 </dev/null) &
else
    (cd example && exec "$example" "$recording" --port "$port" >host.out 2>&1) &
fi
host=$!
pids+=($host)
await example/host.out "serving phones on port $port" >/dev/null

"$phone" watch "127.0.0.1:$port" 0 --out watched.h264 --seconds 3 >watch.out 2>watch.err ||
    fail "the watch of the example host failed"
recorded=$(check_recording watch.out watched.h264)

# The phone's open asked for a key frame and set the channel's profile.
grep -q 'host: channel 0: the library asks for [0-9]* fps' example/host.out ||
    fail "no sub-stream call reached the example host"
[[ "$example" == *.exe ]] || kill -INT "$host"
status=0
wait "$host" || status=$?
[ "$status" -eq 0 ] || fail "the example host exited with $status"
tr -d '\r' <example/host.out >host.txt && mv host.txt example/host.out  # Windows' line ends
grep -Eq 'host: channel 0: viewers .* sent [1-9][0-9]* lost [0-9]+, key-frame requests [1-9]' \
    example/host.out || fail "no counters with frames sent and a key-frame request"
tail -1 example/host.out | grep -qx 'host: stopped' || fail "the example host did not stop cleanly"
echo "ok: $recorded frames from the example host"
