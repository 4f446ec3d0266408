#!/usr/bin/env bash
# Takes the README's pictures from the real program: the Watcher page while it watches a render
# folder, the Notifications page with its delivery results (also in both themes side by side),
# the target editor, the folder options and the History page. Talvex runs on a private Xvfb display with a temporary home that
# holds a made-up settings file (no real tokens). Its targets point at a small local server, so
# the start-up check finds them live without any network. The windows are captured from outside
# (ffmpeg's X11 grabber); buttons are found through the accessibility bus and clicked with the
# mouse (scripts/ui-driver.py).
# Usage: scripts/screenshots.sh [PROGRAM [OUTPUT_DIR]]
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
program="$(realpath "${1:-$repo/build/release/src/talvex}")"
out="$(mkdir -p "${2:-$repo/docs/screenshots}" && cd "${2:-$repo/docs/screenshots}" && pwd)"
[ -x "$program" ] || { echo "screenshots: no program at $program (run make build)" >&2; exit 1; }

# The accessibility bus lives on a session bus of its own, ended with this script.
if [ -z "${TALVEX_SHOTS_BUS:-}" ]; then
  TALVEX_SHOTS_BUS=1 exec dbus-run-session -- "$0" "$program" "$out"
fi

source "$repo/scripts/xvfb-lib.sh"
driver=("/usr/bin/python3" "$repo/scripts/ui-driver.py")
work="$(mktemp -d "${TMPDIR:-/tmp}/talvex-shots.XXXXXX")"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  stop_xvfb
  rm -rf "$work"
}
trap cleanup EXIT

# A local stand-in for the services: answers every request with an empty success, except under
# /refuse, which it refuses (one target shows a failed delivery); it tells the port it was given
# through a file.
port_file="$work/port"
/usr/bin/python3 - "$port_file" <<'EOF' &
import http.server
import os
import sys


class Answer(http.server.BaseHTTPRequestHandler):
    def _ok(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.send_response(400 if self.path.startswith("/refuse") else 200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "2")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(b"{}")

    do_GET = do_HEAD = do_POST = do_PUT = _ok

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
with open(sys.argv[1] + ".part", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[1] + ".part", sys.argv[1])
server.serve_forever()
EOF
pids+=($!)
for _ in $(seq 50); do [ -s "$port_file" ] && break; sleep 0.1; done
[ -s "$port_file" ] || { echo "screenshots: the local server did not start" >&2; exit 1; }
service="http://127.0.0.1:$(cat "$port_file")"

make_private_env "$work"
renders="$HOME/Renders/forest_flyover"
mkdir -p "$HOME/.morvane" "$renders"
chmod 700 "$HOME/.morvane"
cat >"$HOME/.morvane/config.json" <<EOF
{
  "watch_folder": "$renders",
  "watch_folders": [],
  "watch_mode": "folder",
  "targets": [
    {"name": "Studio Discord", "type": "discord",
     "webhook_url": "$service/api/webhooks/1180000000000000000/example-not-a-real-token"},
    {"name": "Render Alerts", "type": "slack",
     "webhook_url": "$service/services/T0000000/B0000000/example"},
    {"name": "My Phone", "type": "gotify", "gotify_url": "$service/refuse",
     "gotify_token": "AexampleToken1"}
  ],
  "file_extensions": [".png", ".exr", ".mp4", ".mov"],
  "recursive": true,
  "send_file": false,
  "generate_thumbnails": true,
  "thumbnail_value": 5,
  "thumbnail_is_percentage": false,
  "thumbnail_is_frame": true,
  "dnd_enabled": false,
  "dnd_start_time": "22:00",
  "dnd_end_time": "08:00",
  "render_wait_time": 4,
  "_migrated_thumb": true,
  "theme": "dark"
}
EOF

start_xvfb 1400x900x24
/usr/libexec/at-spi-bus-launcher --launch-immediately &
pids+=($!)
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
"$program" >"$work/talvex.log" 2>&1 &
program_pid=$!
pids+=("$program_pid")

capture() {  # window id, output file
  ffmpeg -loglevel error -y -f x11grab -draw_mouse 0 -window_id "$1" -i "$DISPLAY" -frames:v 1 "$2"
  echo "screenshots: wrote $2"
}
window_gone() {  # title, seconds
  local deadline=$((SECONDS + $2))
  while wait_for_window "$1" 0 >/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

main_window="$(wait_for_window Talvex 30)" ||
  { cat "$work/talvex.log" >&2; echo "screenshots: no Talvex window" >&2; exit 1; }
# The start-up check probes the targets in a dialog of its own; wait until it has gone.
sleep 1
window_gone "Connecting..." 60 || { echo "screenshots: the start-up check did not end" >&2; exit 1; }

# Watcher page: watch the folder, then a renderer writes a short image sequence and a preview.
"${driver[@]}" click "START WATCHING"
sleep 1
ffmpeg -loglevel error -f lavfi -i "testsrc2=size=640x360:rate=24" -frames:v 24 \
  "$renders/forest_%04d.png"
ffmpeg -loglevel error -f lavfi -i "testsrc2=size=640x360:rate=24" -t 2 -pix_fmt yuv420p \
  "$renders/forest_flyover_preview.mp4"
# With a wait time of 4 s frames settle about 3 s after they are written, the video about 6 s,
# and the sequence ends 4 s after its last frame; then the log holds every kind of line.
sleep 14
# The controls and the panel's activity log below them fill the view.
"${driver[@]}" show "CONTROLS"
capture "$main_window" "$out/watcher.png"

# Notifications page: every target has had its deliveries by now, one of them refused.
"${driver[@]}" click "Notifications"
capture "$main_window" "$out/notifications.png"

# Target editor: the first target, opened from the Notifications page.
"${driver[@]}" click "Studio Discord"
"${driver[@]}" click "EDIT"
editor="$(wait_for_window "Edit Target" 15)" || { echo "screenshots: no target editor" >&2; exit 1; }
sleep 1
capture "$editor" "$out/target-editor.png"
"${driver[@]}" click "Cancel"
window_gone "Edit Target" 15 || { echo "screenshots: the target editor stayed open" >&2; exit 1; }

# Folder options, unlocked (the watch stopped).
"${driver[@]}" click "Watcher"
"${driver[@]}" click "STOP"
"${driver[@]}" show "OPTIONS"
capture "$main_window" "$out/folder-options.png"

# The Notifications page in both themes: the program ends as a log-out ends it, starts again on
# the same settings in the light theme, delivers one more frame, and the two pictures are joined.
kill -TERM "$program_pid"
wait "$program_pid" || { echo "screenshots: Talvex did not end cleanly" >&2; exit 1; }
/usr/bin/python3 - "$HOME/.morvane/config.json" <<'EOF'
import json
import sys

with open(sys.argv[1]) as f:
    settings = json.load(f)
settings["theme"] = "light"
with open(sys.argv[1], "w") as f:
    json.dump(settings, f, indent=2)
EOF
"$program" >"$work/talvex-light.log" 2>&1 &
pids+=($!)
main_window="$(wait_for_window Talvex 30)" ||
  { cat "$work/talvex-light.log" >&2; echo "screenshots: no Talvex window" >&2; exit 1; }
sleep 1
window_gone "Connecting..." 60 || { echo "screenshots: the start-up check did not end" >&2; exit 1; }
"${driver[@]}" click "START WATCHING"
sleep 1
ffmpeg -loglevel error -f lavfi -i "testsrc2=size=640x360" -frames:v 1 "$renders/forest_still.png"
# Settled after about 3 s; every target has had its delivery well before 10 s.
sleep 10
"${driver[@]}" click "Notifications"
capture "$main_window" "$work/notifications-light.png"
# The renders of both runs, as the History page lists them.
"${driver[@]}" click "History"
sleep 1
capture "$main_window" "$out/history.png"
ffmpeg -loglevel error -y -i "$out/notifications.png" -i "$work/notifications-light.png" \
  -filter_complex hstack "$out/notifications-themes.png"
echo "screenshots: wrote $out/notifications-themes.png"
