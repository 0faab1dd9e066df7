#!/bin/sh
# av_pipeline.sh - 1280x720 25 fps H.264 for 30 s through the soft SoC: decode, HDMI output,
# re-encode (libx264 veryfast, zerolatency, 1280x720 25 fps, 3200 kbit/s), encoder pull thread.
# Prints CPU time per second of media and the push-to-encoded-unit delay (median, p99), then, in
# the same run, the CPU of the ffmpeg command doing the same work (real-time read, decode, encode
# with the same settings, one encoder thread) and the ratio ours / ffmpeg.
# Usage: bench/av_pipeline.sh [BUILD_DIR]   (default: build); targets: under 1.0 core, under 120 ms,
# ratio at most 1.0.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${MG_BUILD_DIR:-$here/build}}
cmake --build "$build" --target av_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A live camera's stream (no B-frames) and a file-like one (two B-frames, which the decoder must
# hold back two frames for).
for bf in 0 2; do
    ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -t 30 -c:v libx264 -preset veryfast \
        -b:v 4M -g 50 -bf $bf -f mpegts "$work/in.ts"
    echo "== input 1280x720 25 fps H.264, $bf B-frames"
    "$build/av_bench" "$work/in.ts" 25 | grep -v '^[A-Z][a-z][a-z], ' | tee "$work/ours"
    /usr/bin/time -f '%U %S' -o "$work/time" ffmpeg -v error -nostdin -re -i "$work/in.ts" -an \
        -c:v libx264 -preset veryfast -tune zerolatency -threads 1 \
        -x264-params scenecut=0:sliced-threads=0:slices=1:repeat-headers=1 \
        -b:v 3200k -maxrate 3200k -bufsize 3200k -g 25 -keyint_min 25 -r 25 -s 1280x720 -pix_fmt yuv420p -f null -
    awk -v media=30 'NR == FNR { if ($1 == "cpu" && $2 == "per") ours = $5; next }
        { peer = ($1 + $2) / media
          printf "ffmpeg same work: %.3f core per media second; ratio ours/ffmpeg %.2f\n", peer, ours / peer }' \
        "$work/ours" "$work/time"
done
