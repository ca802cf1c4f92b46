#!/bin/sh
# Frames the source dropped while vessel detection cycles ran, on a virtual display (Xvfb
# 1024 x 768): the viewer in Color Doppler mode at a frame rate, then a series of D presses,
# each waited for until its "Number of vessels found" line. The source's dropped count comes
# from the viewer's own frame accounting (QUILLON_STATS_SECONDS lines), read just before the
# first D and after the last cycle's line, against the same span with no cycle. A cycle ends in
# B-mode, so each one after the first starts with a d.
#
#   scripts/detection-drops.sh [build folder] [cycles] [frame rate]   (defaults: build 10 30)
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build}
CYCLES=${2:-10}
RATE=${3:-30}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
. "$ROOT/scripts/viewer-session.sh"
require_tools Xvfb xdotool
WORK=$(mktemp -d /tmp/quillon-drops-XXXXXX)
XVFB_PID=
trap 'kill $XVFB_PID 2>/dev/null; rm -rf "$WORK"' EXIT
start_virtual_display "$WORK" || exit 1
OUT=$WORK/out.txt
start_viewer "$WORK" "$BUILD/quillon" QUILLON_FRAME_RATE=$RATE QUILLON_STATS_SECONDS=1
PID=$VIEWER_PID
count() { grep -c "$1" "$OUT" 2>/dev/null || true; }
await() { await_line "$OUT" "$1" "$2"; }
# The dropped count of the newest stats line after $1 of them have appeared.
dropped_after() { await "^Frames: " "$1"; grep "^Frames: " "$OUT" | tail -1 | awk '{ print $6 }'; }
# The first stats line comes after frames were drawn: the window is up and takes keys.
await "^Frames: " 1
xdotool key d
await "Switching to Color Doppler Mode" 1
await "^Frames: " 3
# The same span with no cycle first, as the baseline.
lines=$(count "^Frames: "); quiet_a=$(dropped_after $((lines + 1)))
start=$(date +%s.%N)
lines=$(count "^Frames: "); sleep_until=$((lines + CYCLES / 3 + 2))
quiet_b=$(dropped_after $sleep_until)
quiet_s=$(echo "$(date +%s.%N) - $start" | bc)
lines=$(count "^Frames: "); busy_a=$(dropped_after $((lines + 1)))
start=$(date +%s.%N)
for k in $(seq 1 "$CYCLES"); do
  # A cycle ends in B-mode: back to Color Doppler, and a second of it, before each search.
  if [ "$k" -gt 1 ]; then
    xdotool key d
    await "Switching to Color Doppler Mode" "$k"
    lines=$(count "^Frames: "); await "^Frames: " $((lines + 1))
  fi
  xdotool key D
  await "Number of vessels found" "$k"
done
lines=$(count "^Frames: "); busy_b=$(dropped_after $((lines + 2)))
busy_s=$(echo "$(date +%s.%N) - $start" | bc)
kill -TERM $PID; wait $PID || true
echo "At $RATE fps, no cycle: $((quiet_b - quiet_a)) frames dropped in $(printf %.1f "$quiet_s") s"
echo "At $RATE fps, $CYCLES D cycles: $((busy_b - busy_a)) frames dropped in $(printf %.1f "$busy_s") s"
grep "^Frames: " "$OUT" | tail -1
