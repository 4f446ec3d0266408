#!/usr/bin/env bash
# A second start of the real program, under a virtual X server, shows "Already Running" and ends
# with exit code 0 once the box is closed, while the first instance keeps running.
set -euo pipefail
bin="$1"

if [ -z "${INNER:-}" ]; then
  export INNER=1
  exec xvfb-run -a -s "-screen 0 1200x800x24" "$0" "$@"
fi

home=$(mktemp -d)
trap 'kill "$first" 2>/dev/null || true; rm -rf "$home"' EXIT
export HOME="$home"
export ASAN_OPTIONS=detect_leaks=0
mkdir -p "$HOME/.morvane"
printf '{"targets": [], "theme": "dark"}' > "$HOME/.morvane/config.json"

"$bin" & first=$!
xdotool search --sync --onlyvisible --name '^Talvex$' >/dev/null

"$bin" & second=$!
box=$(timeout 20 xdotool search --sync --onlyvisible --name '^Already Running$' | head -n 1)
[ -n "$box" ] || { echo "no Already Running box"; exit 1; }
xdotool windowactivate --sync "$box" key --window "$box" Return || xdotool key Return

rc=0
wait "$second" || rc=$?
[ "$rc" -eq 0 ] || { echo "second instance exited with $rc"; exit 1; }
kill -0 "$first" || { echo "first instance is gone"; exit 1; }
echo "second instance refused with exit code 0; first still running"
