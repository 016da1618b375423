#!/usr/bin/env bash
# The Windows stage: cross-builds mobilestream.dll and the test programs for
# 32-bit Windows, checks the DLL's export table, its shared "MobileDL"
# section and its imports, and runs every test under Wine in a throwaway
# prefix. Needs no display and never waits for input. With --build-only it
# builds and stops there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${MS_JOBS:-$(nproc)}
dir="$root/build/win32"
objdump=i686-w64-mingw32-objdump

echo "== win32 build =="
# No debug information: nothing under Wine reads it, and the programs link
# faster without.
linux="$root/build/release"
cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
    -DMS_WERROR=ON "-DMS_NETLAB_LINUX_BIN=$linux" >/dev/null
cmake --build "$dir" -j "$jobs" >/dev/null
[ "${1:-}" = "--build-only" ] && exit 0

# ctest checks the DLL's export table and its section (exported_symbols,
# dll_layout). The test programs carry their runtime too: Wine finds every
# DLL they need.
system_dlls='^(kernel32|msvcrt|ws2_32|advapi32|user32|mobilestream)\.dll$'
while IFS= read -r exe; do
    $objdump -p "$exe" | sed -n 's/^\tDLL Name: //p' | while IFS= read -r dll; do
        if ! tr '[:upper:]' '[:lower:]' <<<"$dll" | grep -Eq "$system_dlls"; then
            echo "$exe imports $dll, which is no system DLL" >&2
            exit 1
        fi
    done
done < <(find "$dir" -name '*.exe' -not -path '*/CMakeFiles/*')

# The Linux side of the tests that pair the DLL with Linux programs (the
# recording host and the phone: the network lab's run and the video check
# below) from the release build, configured here when this script runs
# alone, and brought up to date.
[ -f "$linux/CMakeCache.txt" ] || cmake -S "$root" -B "$linux" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$linux" -j "$jobs" --target mobilestream host_sim phone_client >/dev/null

echo "== win32 tests under Wine =="
scratch=$(mktemp -d "${TMPDIR:-/tmp}/mobilestream-wine.XXXXXX")
export WINEPREFIX="$scratch/prefix" WINEARCH=win32 WINEDEBUG=-all
# No Mono or Gecko installers, no menu entries, no windows.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$scratch"
}
trap cleanup EXIT
wineboot -i </dev/null >/dev/null 2>&1
wineserver -w
# One server for all test processes instead of one start per program, and
# Wine's own service processes started now, on no terminal: started by the
# first test they would hold its output pipe open as long as they live.
wineserver -p
wine cmd.exe /c exit </dev/null >/dev/null 2>&1
# A test whose process Wine loses at exit is run once more; the Linux stages,
# sanitizers included, run every test exactly once. Every rerun is named at
# the end, so that a case that fails now and then shows (a skipped case is
# no rerun).
test_jobs=$((jobs * 4))
[ "$test_jobs" -lt 8 ] && test_jobs=8
[ "$test_jobs" -gt 16 ] && test_jobs=16
status=0
(cd "$dir" && ctest -j "$test_jobs" --output-on-failure --timeout 300 --repeat until-pass:2 \
    </dev/null) | tee "$scratch/ctest.log" || status=$?
reruns=$(sed -nE 's/^.*Test +#[0-9]+: ([^ ]+) \.*\*\*\*(Failed|Exception|Timeout|Not Run).*$/\1/p' "$scratch/ctest.log" | sort -u)
if [ -n "$reruns" ]; then
    echo "== win32 cases that failed a first run (rerun once) =="
    echo "$reruns"
fi
[ "$status" -eq 0 ] || exit "$status"

echo "== win32 host simulator serving a Linux phone =="
bash "$root/tests/tools/windows_video.sh" "$dir/host_sim.exe" "$linux/tools/host_sim" \
    "$linux/tools/phone_client" </dev/null

echo "== the example host, linked against mobilestream.lib, serving a Linux phone =="
bash "$root/tests/tools/example_host.sh" "$dir/tests/msvc_import/example_host.exe" \
    "$linux/tools/host_sim" "$linux/tools/phone_client" </dev/null
