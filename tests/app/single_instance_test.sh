#!/usr/bin/env bash
# A second start of the real program, under a virtual X server, shows "Already Running" and ends
# with exit code 0 once the box is closed, while the first instance keeps running.
set -euo pipefail
bin="$1"

# -noreset: without it the server restarts when its first client (xauth) leaves and can refuse
# the program that connects in that moment.
if [ -z "${INNER:-}" ]; then
  export INNER=1
  exec xvfb-run -a -s "-screen 0 1200x800x24 -noreset" "$0" "$@"
fi

home=$(mktemp -d)
first=""
trap '[ -n "$first" ] && kill "$first" 2>/dev/null; rm -rf "$home"' EXIT
export HOME="$home"
# The instance key lives in the temporary directory: a private one keeps a Talvex that runs
# elsewhere on this machine out of the test. The first instance is killed at the end, so its key
# goes stale; the next run must still start (its first start clears such a key).
export TMPDIR="$home/tmp"
mkdir -p "$TMPDIR"
export ASAN_OPTIONS=detect_leaks=0
mkdir -p "$HOME/.morvane"
printf '{"targets": [], "theme": "dark"}' > "$HOME/.morvane/config.json"

"$bin" > "$home/first.log" 2>&1 & first=$!
timeout 30 xdotool search --sync --onlyvisible --name '^Talvex$' >/dev/null ||
  { echo "the first instance showed no window:"; cat "$home/first.log"; exit 1; }

"$bin" & second=$!
box=$(timeout 20 xdotool search --sync --onlyvisible --name '^Already Running$' | head -n 1)
[ -n "$box" ] || { echo "no Already Running box"; exit 1; }
# No window manager runs here, so the box cannot be activated; it has the keyboard anyway.
xdotool key Return

for _ in $(seq 200); do kill -0 "$second" 2>/dev/null || break; sleep 0.1; done
kill -0 "$second" 2>/dev/null && { kill "$second"; echo "second instance did not end"; exit 1; }
rc=0
wait "$second" || rc=$?
[ "$rc" -eq 0 ] || { echo "second instance exited with $rc"; exit 1; }
kill -0 "$first" || { echo "first instance is gone"; exit 1; }
echo "second instance refused with exit code 0; first still running"
