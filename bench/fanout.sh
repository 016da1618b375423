#!/usr/bin/env bash
# The fan-out benchmark: the library, the raw send floor and gst-rtsp-server
# serving N viewers of 16 channels at 25 fps on loopback, then plots.
#
#   bash bench/fanout.sh            every point (see the variables below)
#   bash bench/fanout.sh quick      N = 16 and 128 only, 5 s windows
#   bash bench/fanout.sh perf N     a perf profile of the library at N viewers
#   bash bench/fanout.sh long N     one library run of 600 s at N, RSS sampled
#   bash bench/fanout.sh plot       plots from the results already there
#   bash bench/fanout.sh table      Markdown tables from the results already there
#   bash bench/fanout.sh point library|floor|peer|listener N [20k|48k]   one more run
#
# Installs its own packages (gst-rtsp-server, the RTP plugins, libx264,
# gnuplot, perf) when run as root; the normal build needs none of them.
# Results go to build/fanout/ (FANOUT_OUT): results.txt (one line per run),
# results.csv, latency files and the PNGs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${FANOUT_OUT:-$root/build/fanout}
build=${FANOUT_BUILD:-$root/build/normal}
seconds=${FANOUT_SECONDS:-15}
points=${FANOUT_POINTS:-"16 128 512 1024"}
search=${FANOUT_SEARCH:-"2048 3072 4096 6144"}
big_frames_n=${FANOUT_BIG_N:-512}
mode=${1:-all}

packages=(pkg-config libgstrtspserver-1.0-dev gstreamer1.0-plugins-good libx264-dev
          gnuplot-nox linux-perf)
missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    else
        echo "fanout: missing packages (run as root to install): ${missing[*]}" >&2
    fi
fi

mkdir -p "$out"
if [ "$mode" != plot ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j "$(nproc)" --target fanout_load fanout_host fanout_encode fanout_peer >/dev/null
    [ -f "$out/frames20k.bin" ] || "$build/bench/fanout_encode" "$out/frames20k.bin" 20480 >"$out/encode20k.txt"
    [ -f "$out/frames48k.bin" ] || "$build/bench/fanout_encode" "$out/frames48k.bin" 49140 >"$out/encode48k.txt"
fi
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

bin=$build/bench
lib_port=18800     # the library's listener; direct joins on lib_port + 1
floor_port=18810
peer_port=18820
control=18830

server_pid=
stop_server() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        for _ in $(seq 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    server_pid=
}
trap stop_server EXIT

start_server() {  # log, command...
    local log=$1; shift
    "$@" >"$log" 2>&1 &
    server_pid=$!
    for _ in $(seq 100); do
        grep -q '^ready' "$log" 2>/dev/null && return 0
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "fanout: server did not start: $*" >&2
    cat "$log" >&2
    return 1
}

# run KIND N SIZE [SECONDS]: one server, one load run; appends to results.txt.
run() {
    local kind=$1 n=$2 size=$3 secs=${4:-$seconds}
    # FANOUT_TAG sets runs apart from the sweep's (the long run).
    local name=${FANOUT_TAG:+$FANOUT_TAG-}$kind
    local label="$name-$size-$n" frames=$out/frames${size}.bin
    local threads=$(( n / 256 )); [ $threads -lt 2 ] && threads=2; [ $threads -gt 8 ] && threads=8
    local ramp=2000 load_args=()
    local dir=$out/host-$kind; mkdir -p "$dir"
    case $kind in
        library)
            start_server "$out/$label.server.log" "$bin/fanout_host" --mode library --join direct \
                --port $lib_port --control $control --frames "$frames" --dir "$dir" --limit 900
            load_args=(--proto phone --port $((lib_port + 1)) --probe-port $lib_port) ;;
        listener)
            start_server "$out/$label.server.log" "$bin/fanout_host" --mode library --join listener \
                --port $lib_port --control $control --frames "$frames" --dir "$dir" --limit 900
            ramp=60000
            load_args=(--proto phone --port $lib_port) ;;
        floor)
            start_server "$out/$label.server.log" "$bin/fanout_host" --mode floor \
                --port $floor_port --control $control --frames "$frames" --limit 900
            load_args=(--proto phone --port $floor_port) ;;
        peer)
            start_server "$out/$label.server.log" "$bin/fanout_peer" \
                --port $peer_port --control $control --frames "$frames" --limit 900
            load_args=(--proto rtsp --port $peer_port) ;;
    esac
    local load1; load1=$(cut -d' ' -f1 /proc/loadavg)
    local line
    line=$("$bin/fanout_load" "${load_args[@]}" --control $control --connections "$n" \
        --threads $threads --ramp-us $ramp --warmup 3 --seconds "$secs" --settle 3 \
        --limit 1200 --label "$label" --latency-out "$out/latency-$label.txt" \
        ${FANOUT_LOAD_ARGS:-} 2>>"$out/$label.load.log" | tee -a "$out/$label.load.log" | grep '^result' || true)
    stop_server
    local memcpy; memcpy=$(sed -n 's/.*memcpy_s_per_gb=\([^ ]*\).*/\1/p' "$out/$label.server.log")
    if [ -z "$line" ]; then
        line="result label=$label failed=$n"
    fi
    echo "$line kind=$name size=$size load1_before=$load1 memcpy_s_per_gb=${memcpy:-}" | tee -a "$out/results.txt"
}

field() {  # line key
    sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<" $1"
}

lossless() {  # result line: 0 when every viewer joined and nothing was lost
    local l=$1
    [ "$(field "$l" failed)" = 0 ] && [ "$(field "$l" lost)" = 0 ] &&
        [ "$(field "$l" stalled)" = 0 ] && [ "$(field "$l" joined)" = "$(field "$l" n)" ]
}

machine() {
    {
        echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
        echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores online"
        echo "memory: $(free -g | awk '/Mem:/ {print $2 " GB"}')"
        echo "kernel: $(uname -r)"
        echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
    } | tee -a "$out/machine.txt"
}

csv() {
    {
        echo "kind,size,n,joined,lost,cpu_s_per_gb,gbps,lat_p50_ms,lat_p99_ms,lat_max_ms,join_p50_ms,join_p95_ms,probe_start_p50_ms,probe_start_p95_ms,probe_join_p50_ms,probe_join_p95_ms,probe_key_p50_ms,rss_per_viewer_kb,threads_idle,threads_after,fds_idle,fds_after,load1"
        while read -r l; do
            [ -n "$(field "$l" cpu_s_per_gb)" ] || continue
            echo "$(field "$l" kind),$(field "$l" size),$(field "$l" n),$(field "$l" joined),$(field "$l" lost),$(field "$l" cpu_s_per_gb),$(field "$l" gbps),$(field "$l" lat_p50_ms),$(field "$l" lat_p99_ms),$(field "$l" lat_max_ms),$(field "$l" join_p50_ms),$(field "$l" join_p95_ms),$(field "$l" probe_start_p50_ms),$(field "$l" probe_start_p95_ms),$(field "$l" probe_join_p50_ms),$(field "$l" probe_join_p95_ms),$(field "$l" probe_key_p50_ms),$(field "$l" rss_per_viewer_kb),$(field "$l" threads_idle),$(field "$l" threads_after),$(field "$l" fds_idle),$(field "$l" fds_after),$(field "$l" load1_before)"
        done <"$out/results.txt"
    } >"$out/results.csv"
}

plot() {
    csv
    command -v gnuplot >/dev/null || { echo "fanout: no gnuplot" >&2; return 0; }
    for k in library floor peer; do
        awk -F, -v k=$k 'NR > 1 && $1 == k && $2 == "20k" {print $3, $6}' "$out/results.csv" |
            sort -n | awk '{last[$1] = $2} END {for (n in last) print n, last[n]}' | sort -n >"$out/cpu-$k.dat"
    done
    gnuplot <<EOF
set terminal pngcairo size 900,600 noenhanced
set output "$out/cpu_per_gb.png"
set title "Server CPU seconds per delivered GB (16 channels, 25 fps, 20 KB frames)"
set xlabel "viewers"
set ylabel "CPU s / GB"
set logscale x 2
set grid
set key top right
plot "$out/cpu-library.dat" using 1:2 with linespoints lw 2 title "library", \
     "$out/cpu-floor.dat" using 1:2 with linespoints lw 2 title "floor (raw sender)", \
     "$out/cpu-peer.dat" using 1:2 with linespoints lw 2 title "gst-rtsp-server"
EOF
    local panels="" n k f count=0
    for n in $points; do
        local curves=()
        for k in library floor peer; do
            f=$out/latency-$k-20k-$n.txt
            [ -f "$f" ] && curves+=("\"$f\" using 2:1 with lines lw 2 title \"$k\"")
        done
        [ "${#curves[@]}" -gt 0 ] || continue
        count=$((count + 1))
        panels+="set title \"N = $n\"
plot $(IFS=,; echo "${curves[*]}")
"
    done
    [ $count -gt 0 ] || return 0
    gnuplot <<EOF
set terminal pngcairo size 1200,900 noenhanced
set output "$out/latency.png"
set multiplot layout 2,2 title "Frame latency, host call to the frame's last packet (cumulative, 20 KB frames)"
set xlabel "latency (ms)"
set ylabel "percent of frames"
set xrange [0:60]
set yrange [0:100]
set grid
set key bottom right
$panels
unset multiplot
EOF
}

# A Markdown table of the last run of each kind, frame size and N.
table() {
    csv
    echo "| frames | N | server | CPU s/GB | / floor | / peer | lost | latency p50 / p99 / max ms | join: start to frame p50 / p95 ms | connect to frame p50 / p95 ms | RSS above idle KB / viewer | threads idle / after | fds idle / after |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    awk -F, '
        NR == 1 { for (i = 1; i <= NF; ++i) col[$i] = i; next }
        { key = $col["size"] "," sprintf("%06d", $col["n"]) "," $col["kind"]; row[key] = $0; cpu[key] = $col["cpu_s_per_gb"] }
        function ratio(a, b) { return (a == "" || b == "" || b + 0 == 0) ? "-" : sprintf("%.2f", a / b) }
        END {
            for (key in row) {
                split(key, k, ","); split(row[key], f, ",")
                base = k[1] "," k[2] ","
                printf "%s\t| %s | %d | %s | %.2f | %s | %s | %s | %s / %s / %s | %s / %s | %s / %s | %s | %s / %s | %s / %s |\n", \
                    key, k[1], k[2] + 0, k[3], f[col["cpu_s_per_gb"]], ratio(f[col["cpu_s_per_gb"]], cpu[base "floor"]), \
                    ratio(f[col["cpu_s_per_gb"]], cpu[base "peer"]), f[col["lost"]], \
                    f[col["lat_p50_ms"]], f[col["lat_p99_ms"]], f[col["lat_max_ms"]], \
                    f[col["probe_start_p50_ms"]], f[col["probe_start_p95_ms"]], \
                    f[col["probe_join_p50_ms"]], f[col["probe_join_p95_ms"]], \
                    f[col["rss_per_viewer_kb"]], f[col["threads_idle"]], f[col["threads_after"]], \
                    f[col["fds_idle"]], f[col["fds_after"]]
            }
        }' "$out/results.csv" | sort | cut -f2-
}

case $mode in
    plot) plot ;;
    table) table ;;
    point) run "$2" "$3" "${4:-20k}" ;;
    quick)
        machine
        for n in 16 128; do
            for k in library floor peer; do run $k $n 20k 5; done
        done
        plot ;;
    perf)
        n=${2:-512}
        start_server "$out/perf.server.log" "$bin/fanout_host" --mode library --join direct \
            --port $lib_port --control $control --frames "$out/frames20k.bin" --dir "$out/host-library" --limit 900
        "$bin/fanout_load" --proto phone --port $((lib_port + 1)) --control $control --connections "$n" \
            --threads 4 --warmup 8 --seconds 12 --probes 0 --label "perf-$n" >"$out/perf.load.log" 2>&1 &
        load_pid=$!
        sleep 6
        perf record -F 999 -g -p "$server_pid" -o "$out/perf-$n.data" -- sleep 10 >/dev/null 2>&1 || true
        wait $load_pid || true
        stop_server
        perf report -i "$out/perf-$n.data" --no-children --sort dso,symbol --stdio 2>/dev/null |
            grep -v '^#' | grep -v '^$' | head -60 >"$out/perf-$n.txt" || true
        cat "$out/perf.load.log" "$out/perf-$n.txt" ;;
    long)
        n=${2:-512}
        FANOUT_TAG=long FANOUT_LOAD_ARGS="--rss-every 30" run library "$n" 20k 600 ;;
    all)
        machine
        for n in $points; do
            for k in library floor peer; do run $k $n 20k; done
        done
        for k in library floor peer; do run $k "$big_frames_n" 48k; done
        for n in 16 128; do run listener $n 20k; done
        for k in library floor; do
            for n in $search; do
                l=$(run $k "$n" 20k | tail -1)
                lossless "$l" || break
            done
        done
        plot ;;
esac
