#!/usr/bin/env bash
# Runs every benchmark that was built and prints its figures.
set -uo pipefail
dir="$1"
# The window benchmarks need a display; without one they run under a virtual X server.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${TALVEX_BENCH_XVFB:-}" ]; then
  export TALVEX_BENCH_XVFB=1
  exec xvfb-run -a -s "-screen 0 1280x800x24 -noreset" "$0" "$@"
fi
status=0
shopt -s nullglob
for b in "$dir"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "=== $(basename "$b")"
  "$b" || status=1
done
exit $status
