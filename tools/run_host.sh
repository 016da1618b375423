#!/usr/bin/env bash
# Builds the library and the tools, then runs the host simulator with 4
# channels in build/host (its SysConfig/ and User/ live there), serving phones
# on the configured port until interrupted. Once it serves, it prints the
# phone-client command that watches channel 0. Extra arguments go to the
# simulator (see build/normal/tools/host_sim --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_deps.sh
cmake -S . -B build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal -j "$(nproc)" --target host_sim phone_client mobilestream >/dev/null
exec build/normal/tools/host_sim --channels 4 --dir build/host "$@"
