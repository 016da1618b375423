#!/usr/bin/env bash
# The fan-out benchmark: the library, two send floors and gst-rtsp-server
# serving N viewers of 16 channels at 25 fps on loopback, then plots. The
# floors: "floor", a blocking thread per viewer; "sender", one sender thread
# per channel sending each frame, packed once, over non-blocking sockets.
#
#   bash bench/fanout.sh            every point (see the variables below)
#   bash bench/fanout.sh quick      N = 16 and 128 only, 5 s windows
#   bash bench/fanout.sh perf N [KIND]   a perf profile of the library (or KIND) at N viewers
#   bash bench/fanout.sh long N     one library run of 600 s at N, RSS sampled
#   bash bench/fanout.sh plot       plots from the results already there
#   bash bench/fanout.sh table      Markdown tables from the results already there
#   bash bench/fanout.sh targets    the targets against the results already there
#   bash bench/fanout.sh point library|sender|floor|peer|listener N [20k|48k]   one more run
#
# FANOUT_REPEAT=R runs every point R times (the tables take the median CPU);
# FANOUT_CPUS pins the server to those CPUs and the load to the others
# (taskset lists, e.g. FANOUT_CPUS=0-5 FANOUT_LOAD_CPUS=6-11).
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
search=${FANOUT_SEARCH:-"2048 3072 4000 4096 6144"}
big_frames_n=${FANOUT_BIG_N:-512}
repeat=${FANOUT_REPEAT:-1}
kinds=${FANOUT_KINDS:-"library sender floor peer"}
server_cpus=${FANOUT_CPUS:-}
load_cpus=${FANOUT_LOAD_CPUS:-}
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
# FANOUT_PORT_BASE moves every port, so that two runs on one machine keep apart.
base=${FANOUT_PORT_BASE:-18800}
lib_port=$base     # the library's listener; direct joins on lib_port + 1
floor_port=$((base + 10))
sender_port=$((base + 15))
peer_port=$((base + 20))
control=$((base + 30))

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
    if [ -n "$server_cpus" ]; then set -- taskset -c "$server_cpus" "$@"; fi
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
        sender)
            start_server "$out/$label.server.log" "$bin/fanout_host" --mode sender \
                --port $sender_port --control $control --frames "$frames" --limit 900
            load_args=(--proto phone --port $sender_port) ;;
        peer)
            start_server "$out/$label.server.log" "$bin/fanout_peer" \
                --port $peer_port --control $control --frames "$frames" --limit 900
            load_args=(--proto rtsp --port $peer_port) ;;
    esac
    local load1; load1=$(cut -d' ' -f1 /proc/loadavg)
    local line pin=()
    [ -n "$load_cpus" ] && pin=(taskset -c "$load_cpus")
    line=$("${pin[@]}" "$bin/fanout_load" "${load_args[@]}" --control $control --connections "$n" \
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

columns="kind,size,n,joined,lost,cpu_s_per_gb,gbps,lat_p50_ms,lat_p99_ms,lat_max_ms,join_p50_ms,join_p95_ms,probe_start_p50_ms,probe_start_p95_ms,probe_join_p50_ms,probe_join_p95_ms,probe_key_p50_ms,rss_per_viewer_kb,threads_idle,threads_after,fds_idle,fds_after,load1,threads,rss_idle_kb,rss_kb,failed,stalled,probes_joined,thread_starts_per_s"
csv() {
    {
        echo "$columns"
        while read -r l; do
            [ -n "$(field "$l" cpu_s_per_gb)" ] || continue
            local row="" c v
            for c in ${columns//,/ }; do
                [ "$c" = load1 ] && v=$(field "$l" load1_before) || v=$(field "$l" "$c")
                row+="${row:+,}$v"
            done
            echo "$row"
        done <"$out/results.txt"
    } >"$out/results.csv"
}

# Per kind, frame size and N: the median CPU s/GB of its runs and the other
# figures of its last run, as "key<TAB>csv row" with the median in place.
summary() {
    awk -F, -v OFS=, '
        NR == 1 { for (i = 1; i <= NF; ++i) col[$i] = i; print "#", $0; next }
        {
            key = $col["kind"] "," $col["size"] "," $col["n"]
            row[key] = $0; runs[key] = runs[key] " " $col["cpu_s_per_gb"]
        }
        END {
            for (key in row) {
                m = split(substr(runs[key], 2), v, " ")
                for (i = 2; i <= m; ++i) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; --j) {
                    t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
                }
                med = (m % 2) ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
                split(row[key], f, ",")
                f[col["cpu_s_per_gb"]] = med
                line = f[1]; for (i = 2; i <= NF; ++i) line = line "," f[i]
                print key "\t" line "\t" m "\t" v[1] "\t" v[m]
            }
        }' "$out/results.csv"
}

plot() {
    csv
    command -v gnuplot >/dev/null || { echo "fanout: no gnuplot" >&2; return 0; }
    local k
    for k in library sender floor peer; do
        summary | awk -F'\t' -v k=$k '{split($1, key, ","); if (key[1] == k && key[2] == "20k") {split($2, f, ","); print key[3], f[6]}}' |
            sort -n >"$out/cpu-$k.dat"
    done
    gnuplot <<EOG
set terminal pngcairo size 900,600 noenhanced
set output "$out/cpu_per_gb.png"
set title "Server CPU seconds per delivered GB (16 channels, 25 fps, 20 KB frames)"
set xlabel "viewers"
set ylabel "CPU s / GB"
set logscale x 2
set yrange [0:*]
set grid
set key top right
plot "$out/cpu-library.dat" using 1:2 with linespoints lw 2 title "library", \\
     "$out/cpu-sender.dat" using 1:2 with linespoints lw 2 title "floor: a sender per channel", \\
     "$out/cpu-floor.dat" using 1:2 with linespoints lw 2 title "floor: a thread per viewer", \\
     "$out/cpu-peer.dat" using 1:2 with linespoints lw 2 title "gst-rtsp-server"
EOG
    local panels="" n f count=0
    for n in $points; do
        local curves=()
        for k in library sender floor peer; do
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
    gnuplot <<EOG
set terminal pngcairo size 1200,900 noenhanced
set output "$out/latency.png"
set multiplot layout 2,2 title "Frame latency, host call to the frame's last packet (cumulative, 20 KB frames)"
set xlabel "latency (ms)"
set ylabel "percent of frames"
set logscale x 10
set xrange [0.1:100]
set yrange [0:100]
set grid
set key top left
$panels
unset multiplot
EOG
}

# A Markdown table: per kind, frame size and N, the median CPU of its runs
# and the rest from the last run.
table() {
    csv
    echo "| frames | N | server | runs | CPU s/GB (range) | / sender | / floor | / peer | lost | latency p50 / p99 / max ms | join: start to frame p50 / p95 ms | connect to frame p50 / p95 ms | RSS above idle KB / viewer | threads idle / during / after | thread starts / s | fds idle / after |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    summary | awk -F'\t' '
        NR == 1 { n = split(substr($0, 3), h, ","); for (i = 1; i <= n; ++i) col[h[i]] = i; next }
        { split($1, k, ","); key = k[2] "," sprintf("%06d", k[3]) "," k[1]; line[key] = $2; runs[key] = $3; lo[key] = $4; hi[key] = $5
          split($2, f, ","); cpu[key] = f[col["cpu_s_per_gb"]] }
        function ratio(a, b) { return (a == "" || b == "" || b + 0 == 0) ? "-" : sprintf("%.2f", a / b) }
        END {
            for (key in line) {
                split(key, k, ","); split(line[key], f, ",")
                base = k[1] "," k[2] ","
                range = runs[key] > 1 ? sprintf(" (%.2f–%.2f)", lo[key], hi[key]) : ""
                printf "%s\t| %s | %d | %s | %d | %.2f%s | %s | %s | %s | %s | %s / %s / %s | %s / %s | %s / %s | %s | %s / %s / %s | %s | %s / %s |\n", \
                    key, k[1], k[2] + 0, k[3], runs[key], f[col["cpu_s_per_gb"]], range, \
                    ratio(f[col["cpu_s_per_gb"]], cpu[base "sender"]), \
                    ratio(f[col["cpu_s_per_gb"]], cpu[base "floor"]), \
                    ratio(f[col["cpu_s_per_gb"]], cpu[base "peer"]), f[col["lost"]], \
                    f[col["lat_p50_ms"]], f[col["lat_p99_ms"]], f[col["lat_max_ms"]], \
                    f[col["probe_start_p50_ms"]], f[col["probe_start_p95_ms"]], \
                    f[col["probe_join_p50_ms"]], f[col["probe_join_p95_ms"]], \
                    f[col["rss_per_viewer_kb"]], f[col["threads_idle"]], f[col["threads"]], f[col["threads_after"]], \
                    f[col["thread_starts_per_s"]] == "" ? "-" : f[col["thread_starts_per_s"]], \
                    f[col["fds_idle"]], f[col["fds_after"]]
            }
        }' | sort | cut -f2-
}

# The engine's targets against the results there, SERVER (library by
# default) beside the sender floor.
targets() {
    csv
    local who=${1:-library}
    echo "| target | $who | sender floor | met |"
    echo "|---|---|---|---|"
    summary | awk -F'\t' -v who="$who" '
        NR == 1 { n = split(substr($0, 3), h, ","); for (i = 1; i <= n; ++i) col[h[i]] = i; next }
        { line[$1] = $2; split($1, kk, ","); if (kk[2] == "20k" && kk[3] >= 1024) sizes[kk[1]] = sizes[kk[1]] " " kk[3] }
        function get(kind, size, n, name,   f) {
            if (!((kind "," size "," n) in line)) return ""
            split(line[kind "," size "," n], f, ","); return f[col[name]]
        }
        function verdict(ok) { return ok ? "yes" : "**no**" }
        function row(what, a, b, ok) { printf "| %s | %s | %s | %s |\n", what, a, b, (a == "" ? "not measured" : verdict(ok)) }
        function lossless(kind, size, n) {
            return get(kind, size, n, "failed") == 0 && get(kind, size, n, "lost") == 0 && \
                   get(kind, size, n, "stalled") == 0 && get(kind, size, n, "joined") == n
        }
        END {
            split("20k,128 20k,512 20k,1024 48k,512", cpuPoints, " ")
            for (i = 1; i <= 4; ++i) {
                split(cpuPoints[i], p, ",")
                a = get(who, p[1], p[2], "cpu_s_per_gb"); b = get("sender", p[1], p[2], "cpu_s_per_gb")
                row(sprintf("CPU s/GB at N = %d, %s frames: at most 1.25 x the floor", p[2], p[1]), \
                    a == "" ? "" : sprintf("%.2f (%.2f x)", a, b > 0 ? a / b : 0), b == "" ? "" : sprintf("%.2f", b), b > 0 && a <= 1.25 * b)
            }
            split("512 1024", peerPoints, " ")
            for (i = 1; i <= 2; ++i) {
                n = peerPoints[i]
                a = get(who, "20k", n, "cpu_s_per_gb"); c = get("peer", "20k", n, "cpu_s_per_gb")
                row(sprintf("CPU s/GB at N = %d: at most 0.5 x gst-rtsp-server (%s)", n, c), \
                    a == "" ? "" : sprintf("%.2f (%.2f x)", a, c > 0 ? a / c : 0), \
                    sprintf("%.2f x", c > 0 ? get("sender", "20k", n, "cpu_s_per_gb") / c : 0), c > 0 && a <= 0.5 * c)
            }
            split("16 128 512 1024 2048", latPoints, " ")
            for (i = 1; i <= 5; ++i) {
                n = latPoints[i]
                a = get(who, "20k", n, "lat_p99_ms"); b = get("sender", "20k", n, "lat_p99_ms")
                if (n <= 512)
                    row(sprintf("latency p99 at N = %d: at most 10 ms", n), a, b, a != "" && a <= 10)
                row(sprintf("latency p99 at N = %d: at most the floor p99 + 5 ms", n), a, b, b != "" && a <= b + 5)
            }
            for (i = 1; i <= 4; ++i) {
                n = latPoints[i]
                a = get(who, "20k", n, "probe_start_p50_ms")
                row(sprintf("join p50, StartRequest to first whole frame, at N = %d: at most 5 ms", n), \
                    a, get("sender", "20k", n, "probe_start_p50_ms"), a != "" && a <= 5)
            }
            a16 = get(who, "20k", 16, "threads"); a1k = get(who, "20k", 1024, "threads")
            row("threads at 16 and at 1024 viewers: the same", a16 == "" ? "" : a16 " / " a1k, \
                get("sender", "20k", 16, "threads") " / " get("sender", "20k", 1024, "threads"), a16 != "" && a16 == a1k)
            for (k = 1; k <= 2; ++k) {
                kind = k == 1 ? who : "sender"
                r16 = get(kind, "20k", 16, "rss_kb"); r1k = get(kind, "20k", 1024, "rss_kb")
                beyond[kind] = (r16 == "" || r1k == "") ? "" : sprintf("%.1f", (r1k - r16) / (1024 - 16))
            }
            row("RSS per viewer beyond the rings at 1024 (RSS at 1024 less RSS at 16, per added viewer): at most 24 KB", \
                beyond[who], beyond["sender"], beyond[who] != "" && beyond[who] <= 24)
            row("frames lost at N = 1024: 0", get(who, "20k", 1024, "lost"), get("sender", "20k", 1024, "lost"), \
                get(who, "20k", 1024, "lost") == "0" && lossless(who, "20k", 1024))
            for (k = 1; k <= 2; ++k) {
                kind = k == 1 ? who : "sender"; best[kind] = 0; top[kind] = 0
                m = split(substr(sizes[kind], 2), search, " ")
                for (i = 2; i <= m; ++i) for (j = i; j > 1 && search[j - 1] + 0 > search[j] + 0; --j) {
                    t = search[j]; search[j] = search[j - 1]; search[j - 1] = t
                }
                for (i = 1; i <= m; ++i) {
                    top[kind] = search[i]
                    if (lossless(kind, "20k", search[i])) best[kind] = search[i]; else break
                }
            }
            row("largest lossless N (of the N from 1024 up that were run): at least the floor\047s", \
                best[who] (best[who] == top[who] ? " (the largest tried)" : ""), \
                best["sender"] (best["sender"] == top["sender"] ? " (the largest tried)" : ""), best[who] >= best["sender"])
            w = get("wine", "20k", 1000, "lost")
            row("mobilestream.dll under Wine, 1000 viewers for 30 s (bench/fanout_wine.sh): 0 lost", \
                w == "" ? "" : sprintf("%s lost, %s of 1000 joined, %s failed", w, get("wine", "20k", 1000, "joined"), \
                get("wine", "20k", 1000, "failed")), "-", w == "0" && lossless("wine", "20k", 1000))
        }'
}

case $mode in
    plot) plot ;;
    table) table ;;
    targets) targets "${2:-library}" ;;
    point) run "$2" "$3" "${4:-20k}" ;;
    quick)
        machine
        for n in 16 128; do
            for k in $kinds; do run $k $n 20k 5; done
        done
        plot ;;
    perf)
        n=${2:-512}
        kind=${3:-library}
        case $kind in
            library)
                start_server "$out/perf.server.log" "$bin/fanout_host" --mode library --join direct \
                    --port $lib_port --control $control --frames "$out/frames20k.bin" --dir "$out/host-library" --limit 900
                port=$((lib_port + 1)) ;;
            sender)
                start_server "$out/perf.server.log" "$bin/fanout_host" --mode sender \
                    --port $sender_port --control $control --frames "$out/frames20k.bin" --limit 900
                port=$sender_port ;;
            floor)
                start_server "$out/perf.server.log" "$bin/fanout_host" --mode floor \
                    --port $floor_port --control $control --frames "$out/frames20k.bin" --limit 900
                port=$floor_port ;;
            *) echo "fanout: perf of library, sender or floor" >&2; exit 2 ;;
        esac
        "$bin/fanout_load" --proto phone --port $port --control $control --connections "$n" \
            --threads 4 --warmup 8 --seconds 12 --probes 0 --label "perf-$kind-$n" >"$out/perf.load.log" 2>&1 &
        load_pid=$!
        sleep 6
        perf record -F 999 -g -p "$server_pid" -o "$out/perf-$kind-$n.data" -- sleep 10 >/dev/null 2>&1 || true
        wait $load_pid || true
        stop_server
        perf report -i "$out/perf-$kind-$n.data" --no-children --sort dso,symbol --stdio 2>/dev/null |
            grep -v '^#' | grep -v '^$' | head -80 >"$out/perf-$kind-$n-self.txt" || true
        perf report -i "$out/perf-$kind-$n.data" --children --sort symbol --stdio -g none 2>/dev/null |
            grep -v '^#' | grep -v '^$' | head -80 >"$out/perf-$kind-$n-children.txt" || true
        cat "$out/perf.load.log" "$out/perf-$kind-$n-self.txt" ;;
    long)
        n=${2:-512}
        FANOUT_TAG=long FANOUT_LOAD_ARGS="--rss-every 30" run library "$n" 20k 600 ;;
    all)
        machine
        for _ in $(seq "$repeat"); do
            for n in $points; do
                for k in $kinds; do run $k $n 20k; done
            done
            for k in $kinds; do run $k "$big_frames_n" 48k; done
        done
        for n in 16 128; do run listener $n 20k; done
        for k in $kinds; do
            [ "$k" = peer ] && continue
            for n in $search; do
                l=$(run $k "$n" 20k | tail -1)
                lossless "$l" || break
            done
        done
        plot ;;
esac
