#!/usr/bin/env bash
# Renders qarn.svg into the PNG sizes that are installed (needs rsvg-convert from librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")"
for s in 16 32 48 64 128 256; do rsvg-convert -w "$s" -h "$s" qarn.svg -o "icons/qarn-$s.png"; done
