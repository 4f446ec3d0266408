#!/usr/bin/env bash
# Runs every benchmark that was built, then prints one table of the figures they saved as JSON.
set -uo pipefail
dir="$1"
# The window benchmarks need a display; without one they run under a virtual X server.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${TALVEX_BENCH_XVFB:-}" ]; then
  export TALVEX_BENCH_XVFB=1
  exec xvfb-run -a -s "-screen 0 1280x800x24 -noreset" "$0" "$@"
fi
results="$(cd "$dir" && pwd)/bench/results"
export TALVEX_BENCH_RESULTS="$results"
mkdir -p "$results"
rm -f "$results"/*.json
status=0
shopt -s nullglob
for b in "$dir"/bench/bench_*; do
  # CMake keeps directories such as bench_media_autogen beside the programs.
  [ -f "$b" ] && [ -x "$b" ] || continue
  echo "=== $(basename "$b")"
  "$b" || status=1
done

echo
echo "=== summary ($(cut -d' ' -f1-3 /proc/loadavg) load, $(nproc) cores; JSON in $results)"
python3 - "$results" <<'PY' || status=1
import json, pathlib, sys
rows = []
for f in sorted(pathlib.Path(sys.argv[1]).glob("*.json")):
    data = json.loads(f.read_text())
    for fig in data["figures"]:
        value = "-" if fig["value"] is None else f"{fig['value']:g}"
        met = {True: "met", False: "MISSED", None: ""}[fig["met"]]
        rows.append((data["benchmark"], fig["name"], f"{value} {fig['unit']}", fig["target"] or "", met))
head = ("benchmark", "figure", "measured", "target", "")
widths = [max(len(r[i]) for r in rows + [head]) for i in range(5)]
for r in [head] + rows:
    print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
PY
exit $status
