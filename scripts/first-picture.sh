#!/bin/sh
# Exec to first picture: how long the viewer takes from its start to its first picture on the
# screen for the simulated scanner, a DICOM cine loop (640 x 480 RGB, 120 uncompressed frames,
# 110 MB) and a 1080p H.264 clip, against the display floor program (quillon_floor) in the same
# run. An independent reader (quillon_first_picture: XGetImage of the root window) polls the
# screen of a virtual display whose root is black until a fifth of it is lit. The floor and each
# source run in turn, RUNS times (default 5); the medians and their ratios to the floor's are
# printed last.
#
#   scripts/first-picture.sh [build folder] [runs]      (defaults: build 5)
#
# QUILLON_HOGS=n runs n CPU hogs (`yes > /dev/null`) beside the measurement.
set -e
BUILD=${1:-build}
RUNS=${2:-5}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
. "$ROOT/scripts/viewer-session.sh"
require_tools Xvfb ffmpeg gdcmimg
HOGS=${QUILLON_HOGS:-0}
WORK=$(mktemp -d /tmp/quillon-first-picture-XXXXXX)
XVFB_PID=
HOG_PIDS=
trap 'kill $XVFB_PID $HOG_PIDS 2>/dev/null; rm -rf "$WORK"' EXIT

# The reader takes the first lit screenshot for the picture: the root starts black (-br).
Xvfb -displayfd 3 -screen 0 1024x768x24 -br -nolisten tcp -noreset 3>"$WORK/xvfb-display" 2>"$WORK/xvfb-errors" &
XVFB_PID=$!
i=0
while [ ! -s "$WORK/xvfb-display" ] && kill -0 "$XVFB_PID" 2>/dev/null && [ $i -lt 300 ]; do
  sleep 0.1
  i=$((i + 1))
done
[ -s "$WORK/xvfb-display" ] || { echo "Error: the virtual display (Xvfb) did not start:"; cat "$WORK/xvfb-errors"; exit 1; }
DISPLAY=":$(head -n 1 "$WORK/xvfb-display")"
export DISPLAY

# The files played, made by the field's tools.
ffmpeg -loglevel error -f lavfi -i testsrc2=size=640x480:rate=30 -frames:v 120 -pix_fmt rgb24 -f rawvideo "$WORK/loop.raw"
gdcmimg --size 640,480,120 --spp 3 -C 1.2.840.10008.5.1.4.1.1.3.1 -i "$WORK/loop.raw" -o "$WORK/loop.dcm"
rm "$WORK/loop.raw"
ffmpeg -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 4 -c:v libx264 -pix_fmt yuv420p "$WORK/clip.mp4"
# Warm caches: the files and the libraries each program loads.
cat "$WORK/loop.dcm" "$WORK/clip.mp4" > /dev/null

start_hogs "$HOGS"

# first <name> [NAME=value]... -- <command>...: one timed start; its milliseconds go to name.txt.
first() {
  name=$1
  shift
  folder=$WORK/run-$name
  rm -rf "$folder"
  mkdir -p "$folder/runs"
  line=$(cd "$folder" && env QUILLON_RUN_ROOT="$folder/runs/" "$@" 2>"$folder/err.txt" | grep "^first picture") || {
    echo "$name: no picture"; cat "$folder/err.txt"; exit 1; }
  echo "$line" | awk '{ print $4 }' >> "$WORK/$name.txt"
}

PICTURE="$BUILD/quillon_first_picture 20 --"
pass=0
while [ $pass -le "$RUNS" ]; do
  # Pass 0 warms up and is not counted.
  [ $pass -eq 0 ] && keep=warm || keep=
  first ${keep}floor $PICTURE "$BUILD/quillon_floor" 60
  first ${keep}simulated QUILLON_SCANNER=simulated $PICTURE "$BUILD/quillon"
  first ${keep}floor $PICTURE "$BUILD/quillon_floor" 60
  first ${keep}dicom QUILLON_SCANNER=replay QUILLON_REPLAY="$WORK/loop.dcm" $PICTURE "$BUILD/quillon"
  first ${keep}floor $PICTURE "$BUILD/quillon_floor" 60
  first ${keep}video QUILLON_SCANNER=replay QUILLON_REPLAY="$WORK/clip.mp4" $PICTURE "$BUILD/quillon"
  pass=$((pass + 1))
done

median() { sort -n "$WORK/$1.txt" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
FLOOR=$(median floor)
echo "Exec to first picture, medians of $RUNS (ms; floor program: $FLOOR ms, $(tr '\n' ' ' < "$WORK/floor.txt"))"
for name in simulated dicom video; do
  value=$(median $name)
  echo "$name $value $FLOOR $(tr '\n' ' ' < "$WORK/$name.txt")" |
    awk '{ printf "  %-10s %7.1f ms  %.2fx the floor   (runs:", $1, $2, $2 / $3; for (i = 4; i <= NF; i++) printf " %s", $i; print ")" }'
done
