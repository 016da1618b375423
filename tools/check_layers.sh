#!/usr/bin/env bash
# Fails when a file of src/ includes a header from a folder on a higher floor
# than its own, or from another folder on the same floor: the folders form
# floors, and code only ever looks down.
set -euo pipefail
cd "$(dirname "$0")/../src"

floor() {
    case "$1" in
        wire) echo 0 ;;
        platform | phone) echo 1 ;;
        state | diag) echo 2 ;;
        buffering | access) echo 3 ;;
        engine) echo 4 ;;
        session) echo 5 ;;
        front) echo 6 ;;
        frame) echo 7 ;;
        *) echo -1 ;;
    esac
}

status=0
while IFS= read -r file; do
    own=${file%%/*}
    own_floor=$(floor "$own")
    if [ "$own_floor" -lt 0 ]; then
        echo "$file: the folder $own has no floor in tools/check_layers.sh"
        status=1
        continue
    fi
    while IFS= read -r target; do
        [ "$target" = "$own" ] && continue
        target_floor=$(floor "$target")
        if [ "$target_floor" -lt 0 ] || [ "$target_floor" -ge "$own_floor" ]; then
            echo "$file includes from $target/, which is not below $own/"
            status=1
        fi
    done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([a-z_0-9]+)\/.*/\1/p' "$file" | sort -u)
done < <(find . -mindepth 2 -name '*.h' -o -mindepth 2 -name '*.cpp' | sed 's#^\./##' | sort)
exit $status
