#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Talvex need.
# The one list of packages: `make run`, `make test` and CI all come through here.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config clang-format
  # libraries
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-image-formats-plugins libgl-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libjpeg-dev
  libopenexr-dev libpng-dev libtiff-dev
  libcurl4-openssl-dev libssl-dev libqrencode-dev nlohmann-json3-dev
  # MQTT: the client library (opened on first use), and the broker and tools the tests run
  libmosquitto-dev mosquitto mosquitto-clients
  libgtest-dev
  # the history of renders
  libsqlite3-dev
  # the service tells the user manager when it is ready (optional at build time)
  libsystemd-dev
  # running without a display, and the tests' tools
  xvfb xauth xdotool ffmpeg zbar-tools openssl python3 python3-jsonschema ca-certificates
  fonts-dejavu-core dbus-daemon
  # tokens in the desktop keyring, and the Secret Service the tests run it against
  qtkeychain-qt6-dev gnome-keyring
  # a FUSE mount of a local folder stands in for a network share in the tests
  bindfs fuse3
  # the interface's emoji glyphs (message-box icons, sidebar buttons)
  fonts-noto-color-emoji
  # the interface's sans-serif family, as the package recommends it
  fonts-inter
  # packaging and its checks
  dpkg-dev file desktop-file-utils appstream x11-utils
  # the screenshots: the program driven through the accessibility bus, and mouse clicks
  at-spi2-core gir1.2-atspi-2.0 python3-gi xdotool
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  SUDO=sudo
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
