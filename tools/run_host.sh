#!/usr/bin/env bash
# Builds the library and the tools, then runs the host simulator with 4
# channels serving phones until interrupted, and the gateway beside it,
# which shows the channels in a browser. Each run keeps its files (the
# host's SysConfig/ and User/, the simulator's and the gateway's logs) in a
# folder of its own under build/host/, so runs side by side never meet.
# --help tells the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() {
    cat <<'EOF'
usage: bash tools/run_host.sh [--no-gateway] [--http ADDRESS:PORT] [--full-status]
                              [host simulator options]
Builds the library and the tools (installing their Debian packages first),
then runs the host simulator: a recorder host in miniature that loads the
library, encodes a moving test picture for every channel (4 unless
--channels says otherwise) and serves phones on the port of its
configuration, 8800 when nothing listens there, else a free one. Beside it
runs the gateway, which shows every channel in a browser. Once the library
serves, it prints the phone client's command that watches channel 0, then
the gateway page's address. Ctrl-C stops both.

  --no-gateway        the host simulator alone
  --http ADDRESS:PORT the gateway's page (default 127.0.0.1:8080, or a free
                      port when 8080 is taken)
  --full-status       the simulator's full status line every second (every
                      channel's figures; also with --log LEVEL); by default
                      a short one that fits a terminal
  --help              this text

Other options go to the host simulator, e.g. --channels 8, --port 9000,
--user bob:secret, --log info (its options: build/normal/tools/host_sim
--help). Each run's files are in build/host/run-TIME-PID/: SysConfig/,
User/, host_sim.log (everything the simulator printed) and gateway.log; the
five newest runs that have ended are kept.

For scripts: MS_RUN_HOST_BIN=DIR takes the programs of the build folder DIR
and neither installs nor builds; MS_RUN_HOST_RUNS=DIR keeps the runs' folders
in DIR instead of build/host.
EOF
}

gateway=1
full_status=0
http=
args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --help|-h) usage; exit 0 ;;
        --no-gateway) gateway=0 ;;
        --full-status) full_status=1 ;;
        --http)
            [ $# -ge 2 ] || { echo "run_host: --http needs ADDRESS:PORT" >&2; exit 2; }
            http=$2
            shift ;;
        --log) full_status=1; args+=("$1") ;;
        --port) port_given=1; args+=("$1") ;;
        *) args+=("$1") ;;
    esac
    shift
done

bin=${MS_RUN_HOST_BIN:-}
if [ -z "$bin" ]; then
    bin=$root/build/normal
    bash tools/install_deps.sh
    targets=(host_sim phone_client mobilestream)
    [ "$gateway" = 1 ] && targets+=(gateway)
    mkdir -p "$bin"
    # Runs started side by side build one after the other.
    (
        flock 9
        cmake -S . -B "$bin" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
        cmake --build "$bin" -j "$(nproc)" --target "${targets[@]}" >/dev/null
    ) 9>"$bin/.run_host.lock"
fi
host_sim=$bin/tools/host_sim
phone_client=$bin/tools/phone_client

# This run's folder; of the runs that have ended, the five newest stay.
runs=${MS_RUN_HOST_RUNS:-$root/build/host}
mkdir -p "$runs"
run=$runs/run-$(date +%Y%m%d-%H%M%S)-$$
mkdir "$run"
echo $$ >"$run/pid"
ended=()
for old in $(ls -1dt "$runs"/run-*/ 2>/dev/null); do
    old=${old%/}
    [ "$old" = "$run" ] && continue
    pid=$(cat "$old/pid" 2>/dev/null || echo)
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then continue; fi
    ended+=("$old")
done
for old in "${ended[@]:5}"; do rm -rf "$old"; done

# 8800 when nothing listens there: what phone apps expect. Another run (or
# another program) holds it: a free port.
if [ -z "${port_given:-}" ]; then
    if (exec 3<>/dev/tcp/127.0.0.1/8800) 2>/dev/null; then
        args+=(--port 0)
    else
        args+=(--port 8800)
    fi
fi
[ "$full_status" = 1 ] || args=(--status short "${args[@]}")

log=$run/host_sim.log
gateway_log=$run/gateway.log
host=
gateway_pid=
stop() {
    trap - INT TERM EXIT
    if [ -n "$gateway_pid" ]; then kill "$gateway_pid" 2>/dev/null || true; fi
    if [ -n "$host" ]; then kill "$host" 2>/dev/null || true; fi
    wait 2>/dev/null || true
    # Leaves the terminal's status line.
    [ -t 1 ] && printf '\r\033[K'
    rm -f "$run/pid"
}
trap stop INT TERM EXIT

"$host_sim" --channels 4 --dir "$run" "${args[@]}" >"$log" 2>&1 &
host=$!

# Shows the simulator's lines as they come; on a terminal the short status
# line is rewritten in place, cut to the terminal's width.
show() {
    local line status_shown=0 columns
    columns=$(tput cols 2>/dev/null || echo 80)
    while IFS= read -r line; do
        if [ -t 1 ] && [ "$full_status" = 0 ] && [[ "$line" == "["*" s] "* ]]; then
            printf '\r\033[K%s' "${line:0:$((columns - 1))}"
            status_shown=1
        else
            [ "$status_shown" = 1 ] && printf '\r\033[K'
            status_shown=0
            printf '%s\n' "$line"
        fi
    done
}

# The simulator's port, once it serves.
port=
for _ in $(seq 600); do
    port=$(sed -n 's/.*serving phones on port \([0-9]*\).*/\1/p' "$log" | head -n 1)
    [ -n "$port" ] && break
    kill -0 "$host" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$port" ]; then
    cat "$log"
    echo "run_host: the host simulator did not serve (its log: $log)" >&2
    status=0
    wait "$host" || status=$?
    exit $((status == 0 ? 1 : status))
fi

# The simulator's lines so far, then what a newcomer needs to know: what a
# phone and the page show, and why the phone's rate is not the host's.
shown=$(stat -c %s "$log")
head -c "$shown" "$log" | show
main_fps=25
for ((i = 0; i < ${#args[@]}; ++i)); do
    [ "${args[$i]}" = --fps ] && main_fps=${args[$((i + 1))]:-25}
done
cat <<EOF
run_host: each channel is a moving test picture with its number (CH0, CH1, ...)
  and the clock. A phone that watches gets the profile the library asks the
  host for, not the host's main $main_fps fps, which hold only while nobody
  watches: 13 fps for a phone on this machine (15 after some 25 s of keeping
  up), 10 fps for one elsewhere (then 12), fewer while a phone falls behind.
EOF

if [ "$gateway" = 1 ]; then
    # 8080 when it is free, else any free port.
    page=
    for address in ${http:-127.0.0.1:8080 127.0.0.1:0}; do
        "$bin/tools/gateway" --connect "127.0.0.1:$port" --http "$address" >"$gateway_log" 2>&1 &
        gateway_pid=$!
        for _ in $(seq 100); do
            page=$(sed -n 's/^http listening on \(.*\)$/\1/p' "$gateway_log")
            [ -n "$page" ] && break
            kill -0 "$gateway_pid" 2>/dev/null || break
            sleep 0.1
        done
        [ -n "$page" ] && break
        wait "$gateway_pid" || true
        gateway_pid=
    done
    if [ -n "$page" ]; then
        cat <<EOF
  The page http://$page/ shows every channel; a tile watches its channel
  as a phone on this machine does (13 fps) while the page shows it.
EOF
    else
        echo "run_host: the gateway did not start: $(cat "$gateway_log")" >&2
    fi
fi
echo "  This run's files: $run"
if [ "$full_status" = 0 ]; then
    echo "  Status, every second: phones watching; per watched channel its local+remote"
    echo "  viewers and the fps the host applies; frames lost (--full-status: all figures)."
fi
echo "  Ctrl-C stops."

status=0
tail -c +$((shown + 1)) -f --pid="$host" "$log" | show &
wait "$host" || status=$?
wait 2>/dev/null || true
exit "$status"
