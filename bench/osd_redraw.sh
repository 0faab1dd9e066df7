#!/bin/sh
# osd_redraw.sh - CPU per second of the overlay's redraw at 1920x1080 with the clock and level
# bars on, all elements on, and its floor. Usage: bench/osd_redraw.sh [BUILD_DIR] [SECONDS]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${MG_BUILD_DIR:-$here/build}}
seconds=${2:-10}
cmake --build "$build" --target osd_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -v error -f lavfi -i color=c=red:s=200x100 -frames:v 1 -pix_fmt bgr24 "$work/logo.bmp"
"$build/osd_bench" "$seconds" /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "$work/logo.bmp" | grep -v -e '^fbwnd_' -e '^Printing' -e '^t[a-z_0-9]* *[:=]' -e '^bitmap'
