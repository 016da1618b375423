# The lab's scenarios: the host simulator (libx264) with the library in one
# namespace, phone clients as the phones in others, over the links each
# scenario describes. With --dll the recorder is the Windows host simulator
# with mobilestream.dll under Wine, replaying a stream the Linux one
# recorded; with --replay the Linux one replays the same. Each writes its
# logs and events to its folder and hands them to analyse.py, which prints
# the figures, draws the plot and, with --short, checks what rate control
# promises. Sourced by netlab.sh.

# Seconds: the full runs, and the --short ones the test command runs.
declare -A FULL_SECONDS=([narrow64]=80 [narrow100]=80 [widening]=130 [lossy]=60 [linkdown]=50
                         [mixed]=60 [relay]=45 [many]=45 [slowphone]=60 [pause]=50
                         [handover]=90)
declare -A SHORT_SECONDS=([narrow64]=22 [narrow100]=22 [relay]=18)
ALL_SCENARIOS=(narrow64 narrow100 widening lossy linkdown mixed relay many slowphone pause handover)
DLL_SCENARIOS=(narrow64 narrow100 mixed slowphone pause handover)

# The stream a replaying recorder plays: what the Linux host simulator
# encodes at remote level 1 (10 fps, 130 kbit/s, an IDR every 40 frames),
# REPLAY_SECONDS of it. A replay keeps its frames' sizes: a level changes
# only its frame rate.
REPLAY_SECONDS=12
REPLAY_SETTINGS=(--fps 10 --kbps 130 --keyint 40)

scenario_usage() {
    cat >&2 <<EOF
usage: netlab.sh SCENARIO [--short] [--dll] [--replay] [--bin DIR] [--win-bin DIR] [--out DIR]
  SCENARIO  ${!FULL_SECONDS[*]} (or all)
  --short   the test command's form (narrow64, narrow100, relay): shorter, with checks
  --dll     the recorder is host_sim.exe with mobilestream.dll under Wine, replaying
            ${REPLAY_SECONDS} s that the Linux host simulator encoded at remote level 1;
            all runs ${DLL_SCENARIOS[*]}
  --replay  the Linux recorder replays that stream too, instead of encoding
  --bin DIR the build folder with tools/host_sim, tools/phone_client and
            tools/gateway (default build/release)
  --win-bin DIR the Windows build folder with host_sim.exe and mobilestream.dll
            (default build/win32)
  --out DIR keeps the logs, figures and plot there (default: a temporary folder,
            removed at the end)
EOF
    exit 2
}

scenario_main() {
    local name="" short=0 bin="" out="" win_bin="" pass=()
    RECORDER=linux
    SOURCE=x264
    while [ $# -gt 0 ]; do
        case $1 in
            --short) short=1 ;;
            --dll) RECORDER=dll; SOURCE=replay; pass+=(--dll) ;;
            --replay) SOURCE=replay; pass+=(--replay) ;;
            --bin) bin=$2; shift ;;
            --win-bin) win_bin=$2; shift ;;
            --out) out=$2; shift ;;
            -h|--help) scenario_usage ;;
            -*) scenario_usage ;;
            *) name=$1 ;;
        esac
        shift
    done
    [ -n "$name" ] || scenario_usage
    local root
    root=$(cd "$here/../.." && pwd)
    bin=${bin:-$root/build/release}
    bin=$(cd "$bin" 2>/dev/null && pwd) || lab_die "no build folder $bin"
    if [ "$RECORDER" = dll ]; then
        win_bin=${win_bin:-$root/build/win32}
        win_bin=$(cd "$win_bin" 2>/dev/null && pwd) || lab_die "no Windows build folder $win_bin"
        pass+=(--win-bin "$win_bin")
    fi
    if [ "$name" = all ]; then
        local each failed=0 list=("${ALL_SCENARIOS[@]}")
        [ "$RECORDER" = dll ] && list=("${DLL_SCENARIOS[@]}")
        for each in "${list[@]}"; do
            bash "$0" "$each" --bin "$bin" "${pass[@]}" ${out:+--out "$out/$each"} || failed=1
        done
        exit "$failed"
    fi
    [ -n "${FULL_SECONDS[$name]:-}" ] || lab_die "no scenario $name"
    SECONDS_RUN=${FULL_SECONDS[$name]}
    if [ "$short" = 1 ]; then
        [ -n "${SHORT_SECONDS[$name]:-}" ] || lab_die "$name has no short form"
        SECONDS_RUN=${SHORT_SECONDS[$name]}
    fi
    HOST_SIM=$bin/tools/host_sim
    PHONE=$bin/tools/phone_client
    GATEWAY=$bin/tools/gateway
    for tool in "$HOST_SIM" "$PHONE"; do
        [ -x "$tool" ] || lab_die "$tool is not built"
    done
    if [ "$RECORDER" = dll ]; then
        WIN_HOST_SIM=$win_bin/host_sim.exe
        for tool in "$WIN_HOST_SIM" "$win_bin/mobilestream.dll"; do
            [ -f "$tool" ] || lab_die "$tool is not built"
        done
        LAB_NEEDS_WINE=1
    fi
    PYTHON=python3
    [ -x /usr/bin/python3 ] && PYTHON=/usr/bin/python3  # Debian's, with matplotlib
    command -v "$PYTHON" >/dev/null || lab_skip "python3 is missing"

    lab_init
    # The run's own bound: past it the TERM trap removes everything.
    (
        trap 'kill "$nap" 2>/dev/null; exit 0' TERM
        sleep $((SECONDS_RUN + 90)) &
        nap=$!
        me=$BASHPID
        wait "$nap" || exit 0
        # Only while the run is still this shell's parent: a run killed
        # outright leaves its pid to others.
        [ "$(ps -o ppid= -p "$me" | tr -d ' ')" = "$$" ] || exit 0
        echo "netlab: $name ran out of time" >&2
        kill -TERM $$
    ) &
    LAB_WATCHDOG=$!
    if [ -n "$out" ]; then
        mkdir -p "$out" && RUN=$(cd "$out" && pwd) || lab_die "cannot make $out"
        rm -f "$RUN"/*.log "$RUN"/*.h264 "$RUN/run.tsv"
    else
        RUN=$LAB_DIR/run
        mkdir -p "$RUN"
    fi
    : >"$RUN/run.tsv"
    note scenario "$name"
    note short "$short"
    note seconds "$SECONDS_RUN"
    note recorder "$RECORDER"
    note source "$SOURCE"
    "scenario_$name"
    local verdict=0
    local checks=()
    [ "$short" = 1 ] && checks=(--check)
    [ -n "$out" ] && checks+=(--plot)
    "$PYTHON" "$here/analyse.py" "$RUN" "${checks[@]}" || verdict=$?
    return "$verdict"
}

# A line of run.tsv: what analyse.py reads.
note() { printf '%s\t%s\n' "$1" "$2" >>"$RUN/run.tsv"; }
event() { note event "$(date +%s.%N) $*"; }

# prepare_recorder HOST: what the recorder's program needs before it starts:
# for a replay the stream it replays (the Linux host simulator encodes it in
# the host's namespace, on a port of its own), and for the DLL the host's
# Wine prefix, made meanwhile.
prepare_recorder() {
    local host=$1
    [ "$SOURCE" = replay ] || return 0
    local made=$LAB_DIR/replay
    mkdir -p "$made"
    lab_start "$host" "$made/host.log" env MOBILESTREAM_REGISTRY="$made/registry.ini" \
        MOBILESTREAM_SHARED_BLOCK="/netlab-$LAB_ID" \
        "$HOST_SIM" --channels 1 --port 0 --dir "$made/host" "${REPLAY_SETTINGS[@]}" \
        --seconds "$REPLAY_SECONDS" --record "$RUN/replay.h264"
    local recording=$LAB_PID
    [ "$RECORDER" = dll ] && lab_wine "$host"
    wait "$recording" || lab_die "the stream to replay was not made: $(tail -3 "$made/host.log")"
    [ -s "$RUN/replay.h264" ] || lab_die "the stream to replay is empty"
}

# start_recorder HOST SECONDS [host_sim options]: the host simulator with the
# library (or the DLL under Wine), serving on port 8800 of its namespace,
# stamping its frames; waits until it serves.
start_recorder() {
    local host=$1 seconds=$2
    shift 2
    local common=(--channels "${CHANNELS:-1}" --port 8800 --dir host --stamp --log info
                  --seconds "$seconds")
    [ "$SOURCE" = replay ] && common+=(--replay replay.h264)
    mkdir -p "$RUN/host"
    event recorder-start
    # The recorder works in the run's folder: Wine's programs take the
    # relative paths as they are.
    if [ "$RECORDER" = dll ]; then
        lab_wine_env "$host"
        lab_start "$host" "$RUN/host.log" env -C "$RUN" "${LAB_WINE_ENV[@]}" \
            wine "$WIN_HOST_SIM" "${common[@]}" "$@"
    else
        lab_start "$host" "$RUN/host.log" env -C "$RUN" MOBILESTREAM_REGISTRY="$RUN/registry.ini" \
            MOBILESTREAM_SHARED_BLOCK="/netlab-$LAB_ID" "$HOST_SIM" "${common[@]}" "$@"
    fi
    RECORDER_PID=$!
    note host_log host.log
    # Wine takes seconds to start a program.
    if ! await_line "$RUN/host.log" 'serving 1 port 8800' 30 "$RECORDER_PID"; then
        cat "$RUN/host.log" >&2
        lab_die "the host simulator does not serve"
    fi
    # The host's seconds on the lab's clock: its first status line that
    # serves, and when it was seen.
    note host_serving "$(date +%s.%N) $(sed -n 's/^\[\([0-9]*\) s\] serving 1 port 8800.*/\1/p' "$RUN/host.log" | head -1)"
}

# await_line FILE PATTERN SECONDS [PID]: whether a line of FILE matches
# PATTERN within SECONDS (and while PID lives).
await_line() {
    local file=$1 pattern=$2 seconds=$3 pid=${4:-} waited
    for waited in $(seq 1 $((seconds * 10))); do
        grep -q "$pattern" "$file" 2>/dev/null && return 0
        [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null && return 1
        sleep 0.1
    done
    return 1
}

# start_phone NAME HOST ADDRESS SECONDS [watch options]: a phone client that
# watches channel 0 (or --channel C) at ADDRESS:8800.
start_phone() {
    local name=$1 host=$2 address=$3 seconds=$4 channel=0
    shift 4
    if [ "${1:-}" = --channel ]; then channel=$2; shift 2; fi
    event "phone-start $name"
    lab_start "$host" "$RUN/phone-$name.log" "$PHONE" watch "$address:8800" "$channel" \
        --seconds "$seconds" --out "$RUN/phone-$name.h264" "$@"
    PHONE_PIDS[$name]=$LAB_PID
    note phone "$name"
}
declare -A PHONE_PIDS

# Waits for every phone; notes each exit code and whether its recording
# decodes.
wait_phones() {
    local name code
    for name in "${!PHONE_PIDS[@]}"; do
        code=0
        wait "${PHONE_PIDS[$name]}" || code=$?
        note "exit $name" "$code"
        event "phone-end $name"
        if [ -s "$RUN/phone-$name.h264" ]; then
            "$PHONE" decode "$RUN/phone-$name.h264" >"$RUN/decode-$name.log" 2>&1
        fi
    done
    PHONE_PIDS=()
}

wait_recorder() {
    wait "$RECORDER_PID" || note "exit recorder" "$?"
    event recorder-end
}

link_note() { note link "$*"; }

# The recorder and one phone on a link of the given shape, watching for the
# run's seconds; steps, when named, is a function that acts on the link
# meanwhile. RECORDER_OPTIONS and PHONE_OPTIONS go to the host simulator
# and the phone client.
RECORDER_OPTIONS=()
PHONE_OPTIONS=()
run_one_phone() {
    local description=$1 steps=$2
    shift 2
    lab_host rec
    lab_host phone "$@"
    link_note "phone: $description"
    note rtt "$(lab_ping phone rec)"
    prepare_recorder rec
    start_recorder rec $((SECONDS_RUN + 8)) "${RECORDER_OPTIONS[@]}"
    start_phone phone phone "$(lab_addr rec)" "$SECONDS_RUN" "${PHONE_OPTIONS[@]}"
    [ -n "$steps" ] && "$steps"
    wait_phones
    wait_recorder
}

scenario_narrow64() { run_one_phone "64 kbit/s, 150 ms round trip" "" rate=64 delay=75; }
scenario_narrow100() { run_one_phone "100 kbit/s, 150 ms round trip" "" rate=100 delay=75; }

scenario_widening() {
    run_one_phone "64 kbit/s, 150 ms round trip; 2 Mbit/s from 30 s" widen rate=64 delay=75
}
widen() {
    sleep 30
    lab_rate phone 2000
    event "rate phone 2000"
}

scenario_lossy() {
    run_one_phone "512 kbit/s, 100 ms round trip with 50 ms jitter each way, 1.5 % loss each way" "" \
        rate=512 delay=50 jitter=50 loss=1.5
}

# Cut 3 s (the viewer resumes), later 14 s (the socket's buffer takes
# seconds of frames, then 5 s of no progress: it is detached, and the
# host's sub-stream is restored).
scenario_linkdown() {
    run_one_phone "1 Mbit/s, 80 ms round trip; cut 3 s at 12 s, cut 14 s at 28 s" cut_twice \
        rate=1000 delay=40
}
cut_twice() {
    sleep 12
    lab_cut phone; event "cut phone"
    sleep 3
    lab_mend phone; event "mend phone"
    sleep 13
    lab_cut phone; event "cut phone"
    sleep 14
    lab_mend phone; event "mend phone"
}

# A fast local phone (the recorder's own loopback) and a slow remote one.
scenario_mixed() {
    local watch=$SECONDS_RUN
    lab_host rec
    lab_host phone rate=64 delay=75
    link_note "local: the recorder's loopback; remote: 64 kbit/s, 150 ms round trip, from 10 s"
    prepare_recorder rec
    start_recorder rec $((watch + 8))
    start_phone local rec 127.0.0.1 "$watch"
    sleep 10
    start_phone remote phone "$(lab_addr rec)" $((watch - 20))
    wait_phones
    wait_recorder
}

# The recorder behind NAT relays channel 0 to a phone client's relay
# endpoint over a narrow link, and channel 1 to the gateway.
scenario_relay() {
    local watch=$SECONDS_RUN
    lab_host rec nat
    lab_host far rate=100 delay=75
    lab_host gw rate=2000 delay=20
    link_note "recorder behind NAT; endpoint: 100 kbit/s, 150 ms round trip; gateway: 2 Mbit/s, 40 ms"
    note nat_outside "$(lab_addr rec-gw)"
    note rtt "$(lab_ping rec far)"
    prepare_recorder rec
    local allow=()
    if "$GATEWAY" --help 2>&1 | grep -q -- --relay-allow; then
        allow=(--relay-allow "$(lab_addr rec-gw)/32")
    fi
    lab_start gw "$RUN/gateway.log" "$GATEWAY" --relay-port 9001 --relay-bind 0.0.0.0 \
        "${allow[@]}" --http 127.0.0.1:0 --seconds $((watch + 6))
    local gateway_pid=$LAB_PID
    event "phone-start relay"
    lab_start far "$RUN/phone-relay.log" "$PHONE" relay-endpoint --port 9000 --bind 0.0.0.0 \
        --seconds "$watch" --out "$RUN/phone-relay.h264"
    PHONE_PIDS[relay]=$LAB_PID
    note phone relay
    note gateway gateway.log
    local waited
    for waited in $(seq 1 50); do
        grep -q 'listening' "$RUN/phone-relay.log" 2>/dev/null &&
            grep -q 'relay endpoint listening' "$RUN/gateway.log" 2>/dev/null && break
        sleep 0.1
    done
    CHANNELS=2 start_recorder rec $((watch + 8)) --relay "$(lab_addr far):9000:0" \
        --relay "$(lab_addr gw):9001:1"
    sleep $((watch - 3))
    local port
    port=$(sed -n 's/^http listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$RUN/gateway.log")
    if [ -n "$port" ]; then
        lab_in "nl$LAB_ID-gw" "$PYTHON" -c "import urllib.request,sys; sys.stdout.write(urllib.request.urlopen('http://127.0.0.1:$port/channels.json', timeout=3).read().decode())" \
            >"$RUN/gateway-channels.json" 2>&1
    fi
    wait_phones
    wait "$gateway_pid"
    wait_recorder
}

# 50 phones on links from 128 kbit/s to 10 Mbit/s, spread evenly on a log
# scale, 40 ms round trip.
scenario_many() {
    local watch=$SECONDS_RUN count=50 i rate
    lab_host rec
    for i in $(seq 1 $count); do
        rate=$(awk -v i="$i" -v n="$count" 'BEGIN { printf "%d", 128 * exp(log(10000 / 128) * (i - 1) / (n - 1)) }')
        lab_host "p$i" rate="$rate" delay=20
        note "rate p$i" "$rate"
    done
    link_note "$count phones, 128 kbit/s to 10 Mbit/s, 40 ms round trip"
    prepare_recorder rec
    start_recorder rec $((watch + 12))
    # Phones come one by one, 80 ms apart: the listener takes one connection
    # per 20 ms cycle from a backlog of 5, and a burst of 50 at the same
    # instant leaves SYNs dropped and phones waiting for their retries.
    for i in $(seq 1 $count); do
        start_phone "p$i" "p$i" "$(lab_addr rec)" "$watch"
        sleep 0.08
    done
    wait_phones
    wait_recorder
}

# A phone that reads a steady 2 KB/s through a small receive buffer, while
# the frames are 15 to 20 KB (the filler of a detailed picture): it cannot
# keep up and loses frames, but bytes move all the time, and it stays
# attached for its 60 s.
scenario_slowphone() {
    RECORDER_OPTIONS=(--frame-bytes 15000-20000)
    PHONE_OPTIONS=(--read-rate 2000 --receive-buffer 4096)
    run_one_phone "reads 2 KB/s through a 4 KB receive buffer; frames of 15 to 20 KB; 40 ms round trip" \
        "" delay=20
}

# A phone held back (it reads 8 KB/s, the frames are 15 to 20 KB) while the
# host hands the library no frame for 8 s from 20 s on: its viewer waits for
# a frame, which only the idle limit (about 10 s) would end.
scenario_pause() {
    RECORDER_OPTIONS=(--frame-bytes 15000-20000 --pause 20+8)
    PHONE_OPTIONS=(--read-rate 8000 --receive-buffer 4096)
    run_one_phone "reads 8 KB/s through a 4 KB receive buffer; frames of 15 to 20 KB; 40 ms round trip; the host pauses 8 s at 20 s" \
        note_pause delay=20
}
note_pause() {
    await_line "$RUN/host.log" 'pauses its frames' $((SECONDS_RUN + 30)) "$RECORDER_PID" &&
        event "host pauses"
    await_line "$RUN/host.log" 'resumes its frames' 20 "$RECORDER_PID" && event "host resumes"
}

# A phone handed over from a fast cell to a slow one and back: 2 Mbit/s,
# 64 kbit/s from 20 s, 2 Mbit/s again from 40 s, long enough after for the
# level to come down by its calm steps.
scenario_handover() {
    run_one_phone "150 ms round trip; 2 Mbit/s, 64 kbit/s from 20 s, 2 Mbit/s from 40 s" hand_over \
        rate=2000 delay=75
}
hand_over() {
    sleep 20
    lab_rate phone 64
    event "rate phone 64"
    sleep 20
    lab_rate phone 2000
    event "rate phone 2000"
}
