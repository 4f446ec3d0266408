#!/usr/bin/env bash
# Runs every benchmark that was built, three times over (TALVEX_BENCH_RUNS), then prints one
# table of the figures they saved as JSON: the median of the runs, each run's value, and in how
# many runs the target was met.
set -uo pipefail
dir="$1"
runs="${TALVEX_BENCH_RUNS:-3}"
# The window benchmarks need a display; without one they run under a virtual X server.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${TALVEX_BENCH_XVFB:-}" ]; then
  export TALVEX_BENCH_XVFB=1
  exec xvfb-run -a -s "-screen 0 1280x800x24 -noreset" "$0" "$@"
fi
results="$(cd "$dir" && pwd)/bench/results"
rm -rf "$results"
status=0
shopt -s nullglob
# Round by round, so that a busy spell of the machine touches one run of each benchmark rather
# than every run of one.
for run in $(seq 1 "$runs"); do
  export TALVEX_BENCH_RESULTS="$results/run$run"
  mkdir -p "$TALVEX_BENCH_RESULTS"
  for b in "$dir"/bench/bench_*; do
    # CMake keeps directories such as bench_media_autogen beside the programs.
    [ -f "$b" ] && [ -x "$b" ] || continue
    args=()
    # CI runs the studio-sized benchmark at a tenth of its size.
    [ "$(basename "$b")" = bench_scale ] && [ -n "${TALVEX_BENCH_QUICK:-}" ] && args=(--quick)
    echo "=== $(basename "$b") (run $run of $runs)"
    "$b" "${args[@]}" || status=1
  done
done

echo
echo "=== summary: median of $runs run(s) ($(cut -d' ' -f1-3 /proc/loadavg) load at the end, $(nproc) cores; JSON in $results)"
python3 - "$results" <<'PY' || status=1
import json, pathlib, statistics, sys

runs = sorted(p for p in pathlib.Path(sys.argv[1]).iterdir() if p.is_dir())
figures = {}  # (benchmark, figure) -> {"unit", "target", "values", "met"}
for run in runs:
    for f in sorted(run.glob("*.json")):
        data = json.loads(f.read_text())
        for fig in data["figures"]:
            entry = figures.setdefault((data["benchmark"], fig["name"]),
                                       {"unit": fig["unit"], "target": fig["target"],
                                        "values": [], "met": []})
            entry["values"].append(fig["value"])
            entry["met"].append(fig["met"])

def meets(value, target):
    if value is None or not target:
        return None
    op, number = target.split(" ", 1)
    return value <= float(number) if op == "<=" else value >= float(number)

def number(v):
    return "-" if v is None else f"{v:g}"

rows = []
for (bench, name), e in figures.items():
    values = [v for v in e["values"] if v is not None]
    median = statistics.median(values) if values else None
    verdict = ""
    if e["target"]:
        held = sum(1 for m in e["met"] if m)
        ok = meets(median, e["target"])
        verdict = f"{'met' if ok else 'MISSED'} ({held}/{len(e['met'])})"
    rows.append((bench, name, f"{number(median)} {e['unit']}",
                 " ".join(number(v) for v in e["values"]), e["target"] or "", verdict))
head = ("benchmark", "figure", "median", "runs", "target", "")
widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
for r in [head] + rows:
    print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
PY
exit $status
