#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One bounded libFuzzer run, as a CTest test: the target PROGRAM fuzzes a
# temporary copy of its seeds in SEEDS (nothing is written into the
# repository) for KOVA_FUZZ_SECONDS seconds (default 60), with its temporary
# files under a directory of its own. A crash, leak, sanitizer report, time-out
# or memory blow-up fails the test, with the end of the log and the failing
# input in base64; a passing run prints one "figures:" line.
#   fuzz/bounded_run.sh PROGRAM SEEDS
set -euo pipefail
program=$1
seeds=$2
name=$(basename "$program")
seconds=${KOVA_FUZZ_SECONDS:-60}
[[ $seconds =~ ^[1-9][0-9]*$ ]] || {
  echo "bounded_run: KOVA_FUZZ_SECONDS must be a positive number, not '$seconds'" >&2
  exit 2
}

work=$(mktemp -d "${TMPDIR:-/tmp}/kova-fuzz-$name.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts" "$work/files"
cp "$seeds"/* "$work/corpus"/

# AddressSanitizer keeps the allocation stack of every block and a quarantine
# of freed ones, and its store of stacks grows with every new input shape: the
# answer target, with both, passed 1.2 GB at 2 minutes and libFuzzer's 2 GB
# limit at 5 minutes (1.2 million runs) on one core of the development
# machine, while without them it stayed at 54 MB through 5.4 million runs in
# 10 minutes. Runs longer than two minutes therefore go without allocation
# stacks and quarantine (a report still names the faulting access); shorter
# runs keep both.
asan_options=detect_leaks=1:abort_on_error=1
if [ "$seconds" -gt 120 ]; then
  asan_options+=:malloc_context_size=0:quarantine_size_mb=0
fi

status=0
TMPDIR="$work/files" ASAN_OPTIONS=$asan_options UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1 || status=$?

if [ "$status" -ne 0 ]; then
  echo "$name: FAILED (status $status)"
  tail -n 80 "$work/log"
  for artifact in "$work/artifacts"/*; do
    [ -e "$artifact" ] || continue
    echo "input that failed ($(basename "$artifact")), base64:"
    base64 "$artifact" | head -n 40
  done
  exit 1
fi
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$work/log")
cov=$(grep -Eo 'cov: [0-9]+' "$work/log" | tail -n 1 | grep -Eo '[0-9]+' || echo "?")
echo "figures: $name ${runs:-?} runs in ${seconds}s, cov $cov, peak ${rss:-?} MB"
