#!/usr/bin/env bash
# The network lab: hosts in network namespaces of their own, each joined to a
# core router by a link with its own rate (tbf), delay and jitter (vde_switch
# with wirefilter, since the kernel has no netem) and loss or cuts (nftables),
# optionally behind a masquerading NAT gateway; programs started in them; and
# everything removed again on every way out (EXIT, INT, TERM, a failure).
#
# A host may run a Windows program under Wine, with a prefix of the run's own
# made inside the host's namespace (lab_wine).
#
# Sourced by a scenario (tests/netlab/scenarios.sh) for its functions, or run:
#     tests/netlab/netlab.sh SCENARIO [--short] [--dll] [--bin DIR] [--out DIR]
# Names carry a run id (namespaces nl<id>-<host>) and the run picks its own
# 198.18.N.0/24 (the NAT's inside 198.19.N.0/24), so runs side by side and
# other tests never meet. Traffic stays inside the namespaces it makes.
# Not root, or a tool missing: one line, exit 77.

lab_die() { echo "netlab: $*" >&2; exit 1; }
lab_skip() { echo "netlab: skipped: $*" >&2; exit 77; }

lab_check() {
    [ "$(id -u)" = 0 ] || lab_skip "needs root for network namespaces"
    local tool
    local tools=(ip tc nft vde_switch wirefilter setsid)
    [ "${LAB_NEEDS_WINE:-0}" = 1 ] && tools+=(wine wineboot wineserver)
    for tool in "${tools[@]}"; do
        command -v "$tool" >/dev/null 2>&1 ||
            lab_skip "$tool is missing (bash tools/install_deps.sh installs it)"
    done
    ip netns add "nl$$-probe" 2>/dev/null || lab_skip "ip netns add fails here"
    ip netns del "nl$$-probe"
}

# Makes the core router and the run's state; sets the EXIT trap.
lab_init() {
    lab_check
    lab_sweep
    # The run's shell in hex, and a random pair: unique among live runs, and
    # a sweep can tell whose run is gone.
    LAB_ID=$(printf '%xr%02x' "$$" "$((RANDOM % 256))")
    LAB_NET=198.18.$((RANDOM % 250 + 1))
    LAB_INSIDE=198.19.${LAB_NET##*.}
    LAB_DIR=$(mktemp -d "${TMPDIR:-/tmp}/netlab-$LAB_ID.XXXXXX")
    LAB_CORE=nl$LAB_ID-core
    LAB_HOSTS=()
    LAB_NS=()
    LAB_COUNT=0
    declare -gA LAB_ADDR LAB_IF LAB_INDEX LAB_SHAPED LAB_WINE
    trap lab_cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    lab_ns_add "$LAB_CORE"
    lab_in "$LAB_CORE" sysctl -qw net.ipv4.ip_forward=1
    # Loss and cuts: a link's drop rate by its core-side interface, and the
    # set of interfaces that are cut.
    lab_in "$LAB_CORE" nft -f - <<EOF
table inet netlab {
    set cut { type ifname; }
    chain forward {
        type filter hook forward priority 0; policy accept;
        iifname @cut drop
        oifname @cut drop
    }
}
EOF
}

lab_ns_add() {
    ip netns add "$1" || lab_die "cannot make namespace $1"
    LAB_NS+=("$1")
    ip -n "$1" link set lo up
}

lab_in() {
    local ns=$1
    shift
    ip netns exec "$ns" "$@"
}

# Removes the namespaces of runs whose shell is gone (a run killed by
# SIGKILL, which no trap sees), with every process in them, their folder
# and their relay block.
lab_sweep() {
    local ns id stale
    for ns in $(ip netns list 2>/dev/null | awk '{ print $1 }' | grep -E '^nl[0-9a-f]+r[0-9a-f]{2}-'); do
        id=$(echo "$ns" | sed -E 's/^nl([0-9a-f]+r[0-9a-f]{2})-.*/\1/')
        case $(ps -o stat= -p "$((16#${id%r*}))" 2>/dev/null) in
            ""|Z*) ;;      # gone, or dead and not yet reaped
            *) continue ;;
        esac
        stale=$(ip netns pids "$ns" 2>/dev/null)
        [ -n "$stale" ] && kill -KILL $stale 2>/dev/null
        ip netns del "$ns" 2>/dev/null
        rm -rf "${TMPDIR:-/tmp}/netlab-$id".* "/dev/shm/netlab-$id"
    done
}

# Every process in the run's namespaces ends (they are all ours: vde_switch,
# wirefilter, the programs started), then the namespaces go.
lab_cleanup() {
    local status=$?
    trap - EXIT INT TERM
    local ns pids round
    [ -n "${LAB_WATCHDOG:-}" ] && kill "$LAB_WATCHDOG" 2>/dev/null
    # A Wine prefix's server ends its programs itself, and goes with them.
    local name
    for name in "${!LAB_WINE[@]}"; do
        lab_wine_env "$name"
        timeout 10 "${LAB_WINE_ENV[@]}" wineserver -k >/dev/null 2>&1
    done
    for round in TERM KILL; do
        pids=""
        for ns in "${LAB_NS[@]}"; do
            pids+=" $(ip netns pids "$ns" 2>/dev/null)"
        done
        pids=$(echo $pids)
        [ -z "$pids" ] && break
        kill -s "$round" $pids 2>/dev/null
        for _ in $(seq 1 20); do
            local alive=""
            for ns in "${LAB_NS[@]}"; do alive+=$(ip netns pids "$ns" 2>/dev/null); done
            [ -z "$alive" ] && break
            sleep 0.1
        done
    done
    for ns in "${LAB_NS[@]}"; do ip netns del "$ns" 2>/dev/null; done
    [ -n "${LAB_DIR:-}" ] && rm -rf "$LAB_DIR"
    rm -f "/dev/shm/netlab-${LAB_ID:-none}"  # the relay block of the run's library
    exit "$status"
}

# lab_host NAME [rate=KBIT] [delay=MS] [jitter=MS] [loss=PERCENT] [queue=MS] [nat]
# A host with its link to the core. delay is one way (the round trip is
# twice it), jitter its variation; queue is how long the rate limit's queue
# may hold packets (default 200 ms). With nat, the host sits in
# 198.19.N.0/24 behind a gateway NAME-gw that masquerades it, and the link's
# shaping is the gateway's.
lab_host() {
    local name=$1
    shift
    local rate="" delay=0 jitter=0 loss=0 queue=200 nat=0 arg
    for arg in "$@"; do
        case $arg in
            rate=*) rate=${arg#rate=} ;;
            delay=*) delay=${arg#delay=} ;;
            jitter=*) jitter=${arg#jitter=} ;;
            loss=*) loss=${arg#loss=} ;;
            queue=*) queue=${arg#queue=} ;;
            nat) nat=1 ;;
            *) lab_die "lab_host $name: unknown $arg" ;;
        esac
    done
    local outer=$name
    [ "$nat" = 1 ] && outer=$name-gw
    lab_link "$outer" "$rate" "$delay" "$jitter" "$loss" "$queue"
    if [ "$nat" = 1 ]; then
        local i=$LAB_COUNT ns=nl$LAB_ID-$name gw=nl$LAB_ID-$outer
        lab_ns_add "$ns"
        ip link add eth0 netns "$ns" type veth peer name in0 netns "$gw" ||
            lab_die "cannot link $name to its gateway"
        ip -n "$gw" addr add "$LAB_INSIDE.1/24" dev in0
        ip -n "$gw" link set in0 up
        ip -n "$ns" addr add "$LAB_INSIDE.2/24" dev eth0
        ip -n "$ns" link set eth0 up
        ip -n "$ns" route add default via "$LAB_INSIDE.1"
        lab_in "$gw" sysctl -qw net.ipv4.ip_forward=1
        lab_in "$gw" nft -f - <<EOF
table ip netlab_nat {
    chain postrouting {
        type nat hook postrouting priority 100; policy accept;
        oifname "eth0" masquerade
    }
}
EOF
        LAB_ADDR[$name]=$LAB_INSIDE.2
        LAB_INDEX[$name]=$i
        LAB_IF[$name]=${LAB_IF[$outer]}
        LAB_HOSTS+=("$name")
    fi
}

# The host's namespace and a point-to-point /30 to the core: a host's own
# subnet holds no other host, so the library sees every other host as remote.
lab_link() {
    local name=$1 rate=$2 delay=$3 jitter=$4 loss=$5 queue=$6
    LAB_COUNT=$((LAB_COUNT + 1))
    local i=$LAB_COUNT
    [ "$i" -le 62 ] || lab_die "at most 62 hosts"
    local ns=nl$LAB_ID-$name
    local core_ip=$LAB_NET.$((4 * i + 1)) host_ip=$LAB_NET.$((4 * i + 2))
    lab_ns_add "$ns"
    ip link add eth0 netns "$ns" type veth peer name c$i netns "$LAB_CORE" ||
        lab_die "cannot link $name"
    ip -n "$ns" addr add "$host_ip/30" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" route add default via "$core_ip"
    ip -n "$LAB_CORE" link set "c$i" up
    local routed=c$i
    if [ "$delay" != 0 ] || [ "$jitter" != 0 ]; then
        # The veth and tap a on a bridge; vde_switch takes a, wirefilter
        # carries it to tap b, which the core routes: both ways delayed.
        ip -n "$LAB_CORE" link add "b$i" type bridge
        ip -n "$LAB_CORE" tuntap add "ta$i" mode tap
        ip -n "$LAB_CORE" tuntap add "tb$i" mode tap
        ip -n "$LAB_CORE" link set "c$i" master "b$i"
        ip -n "$LAB_CORE" link set "ta$i" master "b$i"
        local d
        for d in "b$i" "ta$i" "tb$i"; do ip -n "$LAB_CORE" link set "$d" up; done
        local sock=$LAB_DIR/sw$i
        lab_in "$LAB_CORE" vde_switch --daemon --hub --tap "ta$i" --sock "$sock" \
            </dev/null >"$LAB_DIR/sw$i.log" 2>&1 || lab_die "vde_switch for $name failed"
        local delays=$delay
        [ "$jitter" != 0 ] && delays=$delay+$jitter
        lab_in "$LAB_CORE" setsid -f sh -c "sleep infinity | wirefilter -v $sock:tap://tb$i -d $delays" \
            </dev/null >"$LAB_DIR/wf$i.log" 2>&1
        routed=tb$i
        local waited
        for waited in $(seq 1 50); do
            [ -n "$(ip -n "$LAB_CORE" link show "tb$i" 2>/dev/null | grep -v NO-CARRIER | grep UP)" ] && break
            sleep 0.1
        done
    fi
    ip -n "$LAB_CORE" addr add "$core_ip/30" dev "$routed"
    if [ -n "$rate" ]; then
        lab_shape "$ns" eth0 "$rate" "$queue"
        lab_shape "$LAB_CORE" "c$i" "$rate" "$queue"
    fi
    if [ "$loss" != 0 ]; then
        local permille
        permille=$(awk -v p="$loss" 'BEGIN { printf "%d", p * 10 + 0.5 }')
        lab_in "$LAB_CORE" nft add rule inet netlab forward iifname "$routed" numgen random mod 1000 \< "$permille" drop
        lab_in "$LAB_CORE" nft add rule inet netlab forward oifname "$routed" numgen random mod 1000 \< "$permille" drop
    fi
    LAB_ADDR[$name]=$host_ip
    LAB_IF[$name]=$routed
    LAB_INDEX[$name]=$i
    LAB_HOSTS+=("$name")
    LAB_SHAPED[$name]="$queue"
}

# A rate limit on one interface's egress; the burst lets a full-sized packet
# through at any rate, the queue holds queue_ms of the rate.
lab_shape() {
    local ns=$1 dev=$2 rate=$3 queue=$4 verb=${5:-add}
    local burst=$((rate * 1000 / 8 / 50))
    [ "$burst" -lt 3200 ] && burst=3200
    tc -n "$ns" qdisc "$verb" dev "$dev" root tbf rate "${rate}kbit" burst "$burst" \
        latency "${queue}ms" || lab_die "tc on $dev in $ns failed"
}

# lab_rate HOST KBIT: the link's rate from now on, both ways.
lab_rate() {
    local name=$1 rate=$2 i=${LAB_INDEX[$1]}
    local queue=${LAB_SHAPED[$name]:-200}
    lab_shape "nl$LAB_ID-$name" eth0 "$rate" "$queue" replace
    lab_shape "$LAB_CORE" "c$i" "$rate" "$queue" replace
}

# lab_cut HOST / lab_mend HOST: the link drops everything, then carries again.
lab_cut() { lab_in "$LAB_CORE" nft add element inet netlab cut "{ ${LAB_IF[$1]} }"; }
lab_mend() { lab_in "$LAB_CORE" nft delete element inet netlab cut "{ ${LAB_IF[$1]} }"; }

lab_addr() { echo "${LAB_ADDR[$1]}"; }

# lab_wine HOST: a Wine prefix of the run's own for the host (32-bit, no
# display, no Mono or Gecko installers), made inside the host's namespace,
# with its wineserver kept running there for the run: Wine's sockets are
# the server's, so it must live where the host's network is. Everything of
# it, the server's socket folder included, is in the run's folder.
lab_wine() {
    local name=$1 dir=$LAB_DIR/wine-$1
    mkdir -p "$dir/prefix" "$dir/tmp" || lab_die "cannot make $dir"
    LAB_WINE[$name]=$dir
    lab_wine_env "$name"
    lab_in "nl$LAB_ID-$name" "${LAB_WINE_ENV[@]}" wineserver -p ||
        lab_die "no wineserver for $name"
    lab_in "nl$LAB_ID-$name" "${LAB_WINE_ENV[@]}" wineboot -i </dev/null \
        >"$dir/wineboot.log" 2>&1 || lab_die "wineboot for $name failed: $(tail -3 "$dir/wineboot.log")"
}

# LAB_WINE_ENV: the env command that runs a program with the host's prefix.
lab_wine_env() {
    local dir=${LAB_WINE[$1]}
    LAB_WINE_ENV=(env -u DISPLAY -u WAYLAND_DISPLAY WINEPREFIX="$dir/prefix" TMPDIR="$dir/tmp"
                  WINEARCH=win32 WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d")
}

# lab_start HOST LOG COMMAND...: runs it in the host's namespace in the
# background; LAB_PID is its pid.
lab_start() {
    local name=$1 log=$2
    shift 2
    ip netns exec "nl$LAB_ID-$name" "$@" >"$log" 2>&1 </dev/null &
    LAB_PID=$!
}

# lab_ping FROM TO: the round trip in ms of one ping, or "-".
lab_ping() {
    lab_in "nl$LAB_ID-$1" ping -c 3 -i 0.2 -W 2 -q "${LAB_ADDR[$2]}" 2>/dev/null |
        awk -F/ '/^rtt/ { print $5; found = 1 } END { if (!found) print "-" }'
}

# Run as a program: one scenario of scenarios.sh.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -uo pipefail
    here=$(cd "$(dirname "$0")" && pwd)
    # shellcheck source=scenarios.sh
    source "$here/scenarios.sh"
    scenario_main "$@"
fi
