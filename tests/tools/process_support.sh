# Sourced by the tests that run the programs as processes. Before sourcing,
# set name (the scratch folder's prefix), outputs (the files a failure
# prints) and, when 10 s is too short, await_seconds. It makes the scratch
# folder the current directory with a registry file of its own, and on exit
# kills every process in pids and removes the folder.
work=$(mktemp -d "${TMPDIR:-/tmp}/mobilestream-$name.XXXXXX")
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
    for f in "${outputs[@]}"; do
        [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
    done
    exit 1
}

# Waits up to await_seconds for a line matching pattern in file; prints the
# match.
await() {
    local file=$1 pattern=$2
    for _ in $(seq $((${await_seconds:-10} * 10))); do
        if grep -Eo "$pattern" "$file" 2>/dev/null | head -1 | grep .; then return 0; fi
        sleep 0.1
    done
    fail "no '$pattern' in $file"
}

# The recording a phone client's watch (or relay-endpoint) made, as its
# output names it: more than 25 frames, decoding frame for frame with no
# error at 352x288. Prints the frame count. Needs phone.
check_recording() {
    local output=$1 recording=$2 frames
    frames=$(grep -Eo 'recorded [0-9]+ frames' "$output" | grep -Eo '[0-9]+') ||
        fail "no recording in $output"
    [ "$frames" -gt 25 ] || fail "only $frames frames in $recording"
    "$phone" decode "$recording" >"$recording.decode" 2>&1 ||
        fail "$recording does not decode: $(cat "$recording.decode")"
    grep -q "^decoded $frames of $frames frames, 0 errors, 352x288$" "$recording.decode" ||
        fail "$recording: $(cat "$recording.decode"), $frames frames recorded"
    echo "$frames"
}
