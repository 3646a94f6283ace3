#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the dependency rules of docs/architecture.md on the quoted includes
# of the sources: each include of a part must name a header of the part
# itself or of a part it may use.
#   tests/check_layers.sh SOURCE_DIR
set -euo pipefail
cd "$1"
found=0

# check PART ALLOWED...: every '#include "NAME"' in the files of PART names a
# header beside the including file, or a header of one of the ALLOWED folders
# (by NAME below the folder, or NAME below the top of the tree).
check() {
  local part=$1
  shift
  local file name resolved allowed
  while IFS= read -r file; do
    while IFS= read -r name; do
      resolved=""
      [ -f "$(dirname "$file")/$name" ] && resolved="$(dirname "$file")/$name"
      for allowed in "$@"; do
        [ -n "$resolved" ] && break
        if [ -f "$allowed/$name" ]; then
          resolved="$allowed/$name"
        elif [[ $name == "$allowed"/* ]] && [ -f "$name" ]; then
          resolved=$name
        fi
      done
      if [ -z "$resolved" ]; then
        echo "$file includes \"$name\", which is not a header of $part or of what it may use ($*)"
        found=1
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  done < <(find "$part" -type f \( -name '*.c' -o -name '*.h' -o -name '*.cpp' \) | sort)
}

check include
check platform platform
check util util
check testkit testkit util
check tools/emulator tools/emulator tools testkit util include
[ "$found" -eq 0 ] || exit 1
echo "figures: include, platform, util, testkit and the emulator include only what they may"
