#!/bin/sh
# Started by the test bus when something first asks for the Secret Service: a keyring that takes
# seconds to come up, as at a desktop login. Its home is its own and goes with it.
home=$(mktemp -d "${TMPDIR:-/tmp}/talvex-slow-keyring-XXXXXX") || exit 1
mkdir -p "$home/data" "$home/run" && chmod 700 "$home/run"
sleep 3
printf '%s' talvex-test-password |
  HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" \
  gnome-keyring-daemon --foreground --unlock --components=secrets
status=$?
rm -rf "$home"
exit $status
