#!/bin/sh
# tsmux_cost.sh - CPU per second of media of the own TS multiplexer against the FFmpeg path on the
# same stream. Usage: bench/tsmux_cost.sh [BUILD_DIR] [SECONDS] [PASSES]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${MG_BUILD_DIR:-$here/build}}
seconds=${2:-20}
passes=${3:-30}
cmake --build "$build" --target tsmux_bench >/dev/null
"$build/tsmux_bench" "$seconds" "$passes" 2>/dev/null | grep -e '^clip' -e 'CPU per' -e '^own'
