#!/usr/bin/env bash
# Builds the library and runs the host simulator, which loads it, feeds it
# frames of every channel and serves phones until it is stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_deps.sh
cmake -S . -B build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal -j "$(nproc)" >/dev/null
if [ -x build/normal/tools/host_sim ]; then
    exec build/normal/tools/host_sim "$@"
fi
echo "the host simulator is not built yet" >&2
exit 1
