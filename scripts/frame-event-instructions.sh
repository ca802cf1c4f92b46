#!/bin/sh
# Instructions per pixel of the frame event (InvisibleDialog::OnFrameArrived) and of its floors,
# the best loop for the same outputs and the plain palette loop, counted by callgrind over the
# alternating benchmarks, for a B-mode and a Color Doppler frame: counts that show a regression
# without timing noise.
#
#   scripts/frame-event-instructions.sh [build folder]   (default build)
set -e
BUILD=${1:-build}
command -v valgrind >/dev/null || { echo "needs valgrind (scripts/install-deps.sh)"; exit 2; }
OUT=$(mktemp /tmp/quillon-callgrind-XXXXXX)
trap 'rm -f "$OUT"' EXIT
# count <benchmark filter> <frame name>
count() {
  valgrind --tool=callgrind --callgrind-out-file="$OUT" --compress-strings=no --compress-pos=no \
    "$BUILD/quillon_bench" --benchmark_filter="$1" --benchmark_min_time=0.05 > /dev/null 2>&1
  # Inclusive instructions and calls of each function, from the calls= records of its callers.
  awk -v frame="$2" '
    /^fn=/ { fn = substr($0, 4) }
    /^cfn=/ { callee = substr($0, 5) }
    /^calls=/ { pending = callee; calls[callee] += substr($1, 7); getline; split($0, c, " "); inclusive[pending] += c[2] }
    END {
      for (name in calls) {
        if (name ~ /^InvisibleDialog::OnFrameArrived\(\)$/) { event = inclusive[name] / calls[name] }
        if (name ~ /^BestFrameLoop\(/) { best = inclusive[name] / calls[name] }
        if (name ~ /^PaletteLoop\(/) { palette = inclusive[name] / calls[name] }
      }
      if (!event || !best) { print "functions not found in the profile"; exit 1 }
      pixels = 512 * 1024
      printf "%s frame\n", frame
      printf "  OnFrameArrived: %.2f instructions per pixel\n", event / pixels
      printf "  BestFrameLoop:  %.2f instructions per pixel\n", best / pixels
      if (palette) printf "  PaletteLoop:    %.2f instructions per pixel\n", palette / pixels
      printf "  ratio to the best loop: %.2f\n", event / best
    }' "$OUT"
}
count '^BM_FrameArrivedVs(PaletteLoop|BestLoop/doppler:0)$' B-mode
count '^BM_FrameArrivedVsBestLoop/doppler:1$' Doppler
