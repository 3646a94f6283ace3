#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the demo as the unprivileged user nobody, as a developer without root runs it; 77 (skipped) where that cannot be arranged.
#   demo_as_plain_user.sh DEMO BINDIR
set -euo pipefail
demo=$1
bin=$2
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)

if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null 2>&1; then
  echo "skipped: switching to a plain user needs root and setpriv"
  exit 77
fi
if ! "${as_nobody[@]}" unshare -r true 2>/dev/null; then
  echo "skipped: plain users cannot make user namespaces here"
  exit 77
fi
if ! "${as_nobody[@]}" test -r "$demo" -a -x "$bin/kovacloud" -a -x "$bin/kovacloud-emulator"; then
  echo "skipped: the user nobody cannot reach $demo or the programs in $bin"
  exit 77
fi
exec "${as_nobody[@]}" env -i PATH="$PATH" HOME=/tmp TMPDIR=/tmp bash "$demo" --bin "$bin"
