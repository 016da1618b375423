#!/usr/bin/env bash
# Builds the library and the tools, then runs the host simulator with 4
# channels in build/host (its SysConfig/ and User/ live there), serving phones
# on the configured port until interrupted, and the gateway beside it, which
# shows the channels in a browser (its log in build/host/gateway.log). Once
# the simulator serves, it prints the phone-client command that watches
# channel 0, and then the page's address. --no-gateway leaves the gateway
# out; other arguments go to the simulator (see build/normal/tools/host_sim
# --help).
set -euo pipefail
cd "$(dirname "$0")/.."
gateway=1
args=()
for arg in "$@"; do
    if [ "$arg" = "--no-gateway" ]; then gateway=0; else args+=("$arg"); fi
done
bash tools/install_deps.sh
cmake -S . -B build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(host_sim phone_client mobilestream)
[ "$gateway" = 1 ] && targets+=(gateway)
cmake --build build/normal -j "$(nproc)" --target "${targets[@]}" >/dev/null
if [ "$gateway" = 0 ]; then
    exec build/normal/tools/host_sim --channels 4 --dir build/host "${args[@]}"
fi

mkdir -p build/host
log=build/host/host_sim.log
: >"$log"
build/normal/tools/host_sim --channels 4 --dir build/host "${args[@]}" > >(tee "$log") 2>&1 &
host=$!
gateway_pid=
stop() {
    if [ -n "$gateway_pid" ]; then kill "$gateway_pid" 2>/dev/null || true; fi
    kill "$host" 2>/dev/null || true
}
trap stop INT TERM EXIT

# The simulator's port, once it serves; the gateway watches it as a phone
# would, opening a channel only while a browser shows it.
port=
for _ in $(seq 600); do
    port=$(sed -n 's/.*serving phones on port \([0-9]*\).*/\1/p' "$log" | head -n 1)
    [ -n "$port" ] && break
    kill -0 "$host" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$port" ]; then
    echo "run_host: the host simulator did not serve; no gateway" >&2
    status=0
wait "$host" || status=$?
exit "$status"
    exit $?
fi
# 8080 when it is free, else any free port.
for http in 127.0.0.1:8080 127.0.0.1:0; do
    : >build/host/gateway.log
    build/normal/tools/gateway --connect "127.0.0.1:$port" --http "$http" \
        >build/host/gateway.log 2>&1 &
    gateway_pid=$!
    page=
    for _ in $(seq 100); do
        page=$(sed -n 's/^http listening on \(.*\)$/\1/p' build/host/gateway.log)
        [ -n "$page" ] && break
        kill -0 "$gateway_pid" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$page" ] && break
    wait "$gateway_pid" || true
    gateway_pid=
done
if [ -n "$page" ]; then
    echo "  the page: http://$page/ (gateway log in build/host/gateway.log)"
else
    echo "run_host: the gateway did not start: $(cat build/host/gateway.log)" >&2
fi
status=0
wait "$host" || status=$?
exit "$status"
