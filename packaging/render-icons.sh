#!/usr/bin/env bash
# Renders the hicolor icon sizes that are not already among our assets. The PNGs are committed so
# that building and packaging need no SVG tool; run this again after editing the mark
# (Debian package librsvg2-bin). 16 and 512 px come from assets/ as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
for size in 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" assets/talvex_mark.svg -o "packaging/icons/talvex_$size.png"
done
