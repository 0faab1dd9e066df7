#!/bin/sh
# hub_cost.sh - the output hub's CPU cost per output and per second of media (1280x720 25 fps
# H.264 plus AAC-sized audio, pushed without pacing). Usage: bench/hub_cost.sh [BUILD_DIR] [SECONDS]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${MG_BUILD_DIR:-$here/build}}
seconds=${2:-20}
cmake --build "$build" --target mg_core >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
c++ -O2 -std=c++17 -DMG_HOST_BUILD=1 -I"$here/src" -I"$here/platform" -I"$here/tests/unit/out" \
    "$here/bench/hub_cost.cpp" "$here/tests/unit/out/out_fixture.cpp" -o "$work/hub_cost" \
    "$build/libmg_core.a" "$build/platform/soc/libsoc_kit.a" -lcrypto -lopus -lfaad -ldvbpsi \
    -lavformat -lavcodec -lavutil -lswresample -lswscale -lpthread
"$work/hub_cost" "$seconds" 2>/dev/null | grep -v -e '^ffmpeg open' -e '^push_sdp' -e '^[a-z]=' -e '^m=' -e '^$' -e '^mp:' -e '^flow_kbps'
