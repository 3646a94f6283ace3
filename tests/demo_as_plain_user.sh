#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the demo as the unprivileged user nobody, as a developer without root runs it; 77 (skipped) where that cannot be arranged.
#   demo_as_plain_user.sh DEMO BINDIR [LIBRARIES]
# LIBRARIES (a native build's, separated by ':'): the build's shared
# libraries that the programs load. Given them, the demo runs from a copy of
# itself, of the programs and of these libraries in a directory under /tmp
# that every user may enter, since the build may lie where nobody cannot
# reach it (a clone in a mktemp -d directory, mode 0700); the copy goes when
# the demo ends.
set -euo pipefail
demo=$1
bin=$2
libraries=${3:-}
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)

if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null 2>&1; then
  echo "skipped: switching to a plain user needs root and setpriv"
  exit 77
fi
if ! "${as_nobody[@]}" unshare -r true 2>/dev/null; then
  echo "skipped: plain users cannot make user namespaces here"
  exit 77
fi
environment=(PATH="$PATH" HOME=/tmp TMPDIR=/tmp)
if [ -n "$libraries" ]; then
  copy=$(mktemp -d /tmp/kova-plain-user-demo.XXXXXX)
  trap 'rm -rf "$copy"' EXIT
  chmod 755 "$copy"
  mkdir -m 755 "$copy/scripts" "$copy/bin"
  install -m 644 "$demo" "$copy/scripts/demo"
  install -m 755 "$bin/kovacloud" "$bin/kovacloud-emulator" "$copy/bin/"
  IFS=: read -ra library_files <<<"$libraries"
  install -m 644 "${library_files[@]}" "$copy/bin/"
  demo=$copy/scripts/demo
  bin=$copy/bin
  # The copies come before the build's libraries, which the run path names.
  environment+=(LD_LIBRARY_PATH="$copy/bin")
fi
if ! "${as_nobody[@]}" test -r "$demo" -a -x "$bin/kovacloud" -a -x "$bin/kovacloud-emulator"; then
  echo "skipped: the user nobody cannot reach $demo or the programs in $bin"
  exit 77
fi
"${as_nobody[@]}" env -i "${environment[@]}" bash "$demo" --bin "$bin"
