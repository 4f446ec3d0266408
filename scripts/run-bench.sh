#!/usr/bin/env bash
# Runs every benchmark that was built and prints its figures.
set -uo pipefail
dir="$1"
status=0
shopt -s nullglob
for b in "$dir"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "=== $(basename "$b")"
  "$b" || status=1
done
exit $status
