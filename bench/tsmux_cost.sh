#!/bin/sh
# tsmux_cost.sh - CPU per second of media of the own TS multiplexer against the FFmpeg path on the
# same stream. Usage: bench/tsmux_cost.sh [BUILD_DIR] [SECONDS] [PASSES]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${MG_BUILD_DIR:-$here/build}}
seconds=${2:-20}
passes=${3:-30}
cmake --build "$build" --target mg_core >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
c++ -O2 -std=c++17 -DMG_HOST_BUILD=1 -I"$here/src" -I"$here/platform" -I"$here/tests/unit/out" \
    "$here/bench/tsmux_cost.cpp" "$here/tests/unit/out/out_fixture.cpp" -o "$work/tsmux_cost" \
    "$build/libmg_core.a" "$build/platform/soc/libsoc_kit.a" -lcrypto -lopus -lfaad -ldvbpsi \
    -lavformat -lavcodec -lavutil -lswresample -lswscale -lpthread
"$work/tsmux_cost" "$seconds" "$passes" 2>/dev/null | grep -e '^clip' -e 'CPU per' -e '^own'
