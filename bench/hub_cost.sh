#!/bin/sh
# hub_cost.sh - the output hub's CPU cost per output and per second of media (1280x720 25 fps
# H.264 plus AAC-sized audio, pushed without pacing). Usage: bench/hub_cost.sh [BUILD_DIR] [SECONDS]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${MG_BUILD_DIR:-$here/build}}
seconds=${2:-20}
cmake --build "$build" --target hub_bench >/dev/null
"$build/hub_bench" "$seconds" 2>/dev/null | grep -v -e '^ffmpeg open' -e '^push_sdp' -e '^[a-z]=' -e '^m=' -e '^$' -e '^mp:' -e '^flow_kbps'
