#!/bin/sh
# Instructions per pixel of the frame event (InvisibleDialog::OnFrameArrived) and of its floor,
# the plain palette loop, counted by callgrind over the alternating benchmark: counts that show
# a regression without timing noise.
#
#   scripts/frame-event-instructions.sh [build folder]   (default build)
set -e
BUILD=${1:-build}
command -v valgrind >/dev/null || { echo "needs valgrind (scripts/install-deps.sh)"; exit 2; }
OUT=$(mktemp /tmp/quillon-callgrind-XXXXXX)
trap 'rm -f "$OUT"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$OUT" --compress-strings=no --compress-pos=no \
  "$BUILD/quillon_bench" --benchmark_filter='^BM_FrameArrivedVsPaletteLoop$' --benchmark_min_time=0.05 \
  > /dev/null 2>&1
# Inclusive instructions and calls of each function, from the calls= records of its callers.
awk '
  /^fn=/ { fn = substr($0, 4) }
  /^cfn=/ { callee = substr($0, 5) }
  /^calls=/ { split($2, a, " "); pending = callee; calls[callee] += substr($1, 7); getline; split($0, c, " "); inclusive[pending] += c[2] }
  END {
    for (name in calls) {
      if (name ~ /^InvisibleDialog::OnFrameArrived\(\)$/) { event = inclusive[name] / calls[name] }
      if (name ~ /^PaletteLoop\(/) { floor = inclusive[name] / calls[name] }
    }
    if (!event || !floor) { print "functions not found in the profile"; exit 1 }
    pixels = 512 * 1024
    printf "OnFrameArrived: %.2f instructions per pixel\n", event / pixels
    printf "PaletteLoop:    %.2f instructions per pixel\n", floor / pixels
    printf "ratio:          %.2f\n", event / floor
  }' "$OUT"
