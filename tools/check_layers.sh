#!/usr/bin/env bash
# Fails when an include runs against the floors. The folders of src/ form
# floors, and code only ever looks down: a file includes from its own folder
# and those below it, never from one above or beside it. The phone side
# (phone/) sits beside the library, never linked into it: it includes from
# its own folder and from src/wire/ alone. The tools sit outside the
# library: a file of tools/ includes from src/ only what src/ offers to both
# sides (the list below), the phone side, from tools/common/ and from its
# own tool; the gateway's wings form floors of their own.
set -euo pipefail
cd "$(dirname "$0")/.."

src_floor() {
    case "$1" in
        wire) echo 0 ;;
        platform) echo 1 ;;
        state | diag) echo 2 ;;
        buffering | access) echo 3 ;;
        engine) echo 4 ;;
        opening) echo 5 ;;
        relay) echo 6 ;;
        listener) echo 7 ;;
        library) echo 8 ;;
        *) echo -1 ;;
    esac
}

# What src/ offers to both sides, the only headers of src/ that a file of
# tools/ or phone/ may include: a folder (with its slash) or one header.
# src/wire/ holds what both ends and the host agree on: the phone messages'
# and frame packets' layouts, the frame kinds, the profile table.
tools_src_allowed=(
    wire/
)

# A room of tools/: a tool's folder, or one of the gateway's wings
# (gateway/hub); the gateway's main.cpp is the room "gateway", the scripts'
# programs in tools/ itself the room ".".
tools_floor() {
    case "$1" in
        common) echo 0 ;;
        host_sim | phone_client | .) echo 1 ;;
        gateway/log) echo 1 ;;
        gateway/media | gateway/guard) echo 2 ;;
        gateway/hub) echo 3 ;;
        gateway/source | gateway/web | gateway/publish) echo 4 ;;
        gateway) echo 5 ;;
        *) echo -1 ;;
    esac
}

# The room of a path below tools/ (a file, or an include's path).
tools_room() {
    case "$1" in
        gateway/*/*) echo "${1%/*}" | cut -d/ -f1-2 ;;
        */*) echo "${1%%/*}" ;;
        *) echo . ;;
    esac
}

quoted_includes() {
    sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+\/[^"]+)".*/\1/p' "$1" | sort -u
}

status=0
complain() {
    echo "$1"
    status=1
}

while IFS= read -r file; do
    own=${file#src/}
    own=${own%%/*}
    own_floor=$(src_floor "$own")
    if [ "$own_floor" -lt 0 ]; then
        complain "$file: the folder $own has no floor in tools/check_layers.sh"
        continue
    fi
    while IFS= read -r path; do
        target=${path%%/*}
        [ "$target" = "$own" ] && continue
        target_floor=$(src_floor "$target")
        if [ "$target_floor" -lt 0 ] || [ "$target_floor" -ge "$own_floor" ]; then
            complain "$file includes from $target/, which is not below $own/"
        fi
    done < <(quoted_includes "$file")
done < <(find src -mindepth 2 \( -name '*.h' -o -name '*.cpp' \) | sort)

src_allowed() {
    local entry
    for entry in "${tools_src_allowed[@]}"; do
        if [ "$1" = "$entry" ] || { [ "${entry%/}" != "$entry" ] && [ "${1#"$entry"}" != "$1" ]; }; then
            return 0
        fi
    done
    return 1
}

while IFS= read -r file; do
    while IFS= read -r path; do
        first=${path%%/*}
        [ "$first" = phone ] && continue
        if [ -d "src/$first" ] && src_allowed "$path"; then
            continue
        fi
        complain "$file includes $path, from neither phone/ nor what src/ offers both sides"
    done < <(quoted_includes "$file")
done < <(find phone \( -name '*.h' -o -name '*.cpp' \) | sort)

while IFS= read -r file; do
    own=$(tools_room "${file#tools/}")
    own_floor=$(tools_floor "$own")
    if [ "$own_floor" -lt 0 ]; then
        complain "$file: the folder tools/$own has no floor in tools/check_layers.sh"
        continue
    fi
    while IFS= read -r path; do
        first=${path%%/*}
        [ "$first" = phone ] && continue
        if [ -d "src/$first" ]; then
            src_allowed "$path" ||
                complain "$file includes $path from src/, which src/ does not offer the tools"
            continue
        fi
        if [ ! -d "tools/$first" ]; then
            complain "$file includes $path, from no folder of src/, phone/ or tools/"
            continue
        fi
        target=$(tools_room "$path")
        [ "$target" = "$own" ] && continue
        [ "$target" = common ] && continue
        target_floor=$(tools_floor "$target")
        if [ "${target%%/*}" != "${own%%/*}" ] || [ "$target_floor" -lt 0 ] ||
            [ "$target_floor" -ge "$own_floor" ]; then
            complain "$file includes from tools/$target/, which is not below tools/$own/"
        fi
    done < <(quoted_includes "$file")
done < <(find tools \( -name '*.h' -o -name '*.cpp' \) | sort)
exit $status
