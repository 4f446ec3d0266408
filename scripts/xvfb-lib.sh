# Sourced by scripts that run Talvex on a private X server: the package test and the screenshots.
# Bash functions only; the caller sets `set -euo pipefail` and its own clean-up trap.

# Starts Xvfb on a display number the server picks itself, so that parallel runs never collide.
# -noreset: the server would otherwise restart when its last client leaves, and refuse the
# next one for that moment.
# Sets DISPLAY and XVFB_PID; XVFB_LOG, when set, names a file for the server's own messages.
start_xvfb() {
  local size="${1:-1400x900x24}" fifo
  fifo="$(mktemp -u)"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 "$size" -nolisten tcp -noreset 3>"$fifo" 2>"${XVFB_LOG:-/dev/null}" &
  XVFB_PID=$!
  local number
  if ! read -r -t 20 number <"$fifo"; then
    rm -f "$fifo"
    echo "Xvfb did not start" >&2
    return 1
  fi
  rm -f "$fifo"
  export DISPLAY=":$number"
}

stop_xvfb() {
  if [ -n "${XVFB_PID:-}" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=""
  fi
}

# Prints the id of the first mapped top-level window whose title is exactly $1, waiting up to
# $2 seconds for it. Without a window manager Qt's top-level windows are children of the root.
wait_for_window() {
  local title="$1" deadline=$((SECONDS + ${2:-20})) id
  while [ "$SECONDS" -lt "$deadline" ]; do
    for id in $(xwininfo -root -children 2>/dev/null | grep -F " \"$title\": " |
      awk '{ print $1 }'); do
      if xwininfo -id "$id" 2>/dev/null | grep -q "Map State: IsViewable"; then
        echo "$id"
        return 0
      fi
    done
    sleep 0.2
  done
  return 1
}

# A private environment for one run of the program: its own HOME (settings file), temporary
# directory (the single-instance key lives there) and runtime directory, all under $1.
make_private_env() {
  local root="$1"
  mkdir -p "$root/home" "$root/tmp" "$root/runtime"
  chmod 700 "$root/runtime"
  export HOME="$root/home" TMPDIR="$root/tmp" XDG_RUNTIME_DIR="$root/runtime"
  export QT_QPA_PLATFORM=xcb
  unset WAYLAND_DISPLAY
}
