#!/usr/bin/env bash
# Starts the program; without a display it runs under a virtual X server.
set -euo pipefail
bin="$1"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display found, starting Talvex under Xvfb (xvfb-run)"
  exec xvfb-run -a -s "-screen 0 1400x900x24 -noreset" "$bin"
fi
exec "$bin"
