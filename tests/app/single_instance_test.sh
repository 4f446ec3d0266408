#!/usr/bin/env bash
# The real program under a virtual X server: one instance per user. A second start by the same
# user shows "Already Running" and ends with exit code 0 (also with another TMPDIR), while another
# user (here: another HOME) starts a program of its own; a killed instance locks nobody out. The
# first start also removes what interrupted saves left behind, and nothing is left in the
# system's shared memory.
set -euo pipefail
bin="$1"

# -noreset: without it the server restarts when its first client (xauth) leaves and can refuse
# the program that connects in that moment.
if [ -z "${INNER:-}" ]; then
  export INNER=1
  exec xvfb-run -a -s "-screen 0 1200x800x24 -noreset" "$0" "$@"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "$*"; for f in "$work"/*.log; do echo "--- $f"; cat "$f"; done; exit 1; }
export ASAN_OPTIONS=detect_leaks=0
unset XDG_RUNTIME_DIR

home_a="$work/a" home_b="$work/b" tmp_1="$work/tmp1" tmp_2="$work/tmp2"
for d in "$home_a/.morvane" "$home_b/.morvane" "$tmp_1" "$tmp_2"; do mkdir -p "$d"; done
for h in "$home_a" "$home_b"; do
  printf '{"targets": [], "theme": "dark"}' > "$h/.morvane/config.json"
done
# What a save killed between writing and renaming leaves, long ago and just now.
printf '{"token": "old"}' > "$home_a/.morvane/config.json.k1LLed"
touch -d '2 hours ago' "$home_a/.morvane/config.json.k1LLed"
printf '{"token": "new"}' > "$home_a/.morvane/config.json.NoW123"

# start NAME HOME TMPDIR: runs the program in the background; its pid in $started.
start() {
  HOME="$2" TMPDIR="$3" "$bin" > "$work/$1.log" 2>&1 &
  started=$!
  pids+=("$started")
}
# The program's own main window shows. A sanitizer build on a loaded machine can take long.
wait_for_window() {
  timeout 90 xdotool search --all --sync --onlyvisible --pid "$1" --name '^Talvex$' > /dev/null
}
# The program shows "Already Running"; Return closes it and it ends with exit code 0.
expect_refusal() {
  local pid=$1 box rc=0
  box=$(timeout 60 xdotool search --all --sync --onlyvisible --pid "$pid" --name '^Already Running$' |
    head -n 1) || true
  [ -n "$box" ] || fail "$2: no Already Running box"
  # No window manager runs here, so the box cannot be activated; it has the keyboard anyway.
  xdotool key Return
  for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && fail "$2: the refused program did not end"
  wait "$pid" || rc=$?
  [ "$rc" -eq 0 ] || fail "$2: the refused program exited with $rc"
}

start first "$home_a" "$tmp_1"; first=$started
wait_for_window "$first" || fail "the first instance showed no window"
[ -e "$home_a/.morvane/config.json.k1LLed" ] && fail "a stale save file was left"
[ -e "$home_a/.morvane/config.json.NoW123" ] || fail "a save file that may be in use was removed"

start second "$home_a" "$tmp_1"
expect_refusal "$started" "same user"
start third "$home_a" "$tmp_2"
expect_refusal "$started" "same user, another TMPDIR"

start other "$home_b" "$tmp_1"; other=$started
wait_for_window "$other" || fail "another user's program did not start"

# A crashed instance: the next start runs.
kill -9 "$first"; wait "$first" 2>/dev/null || true
start again "$home_a" "$tmp_1"; again=$started
wait_for_window "$again" || fail "a start after a crashed instance showed no window"
kill -0 "$other" || fail "another user's program is gone"

# Nothing in the system's shared memory: no key files, no segment made by any of them.
ls "$tmp_1" "$tmp_2" | grep -q '^qipc_' && fail "shared-memory key files were left in TMPDIR"
for p in "${pids[@]}"; do
  awk -v p="$p" 'NR > 1 && $5 == p { found = 1 } END { exit !found }' /proc/sysvipc/shm &&
    fail "process $p made a shared-memory segment"
done
echo "one instance per user: refused twice with exit code 0, other user and restart ran"
