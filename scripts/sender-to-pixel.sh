#!/bin/sh
# Sender's send to pixel on the screen, the viewer against the least receiver, in one run on one
# virtual display (Xvfb 1024 x 768). quillon_sender_to_pixel sends OpenIGTLink RGB frames (820 x
# 616) that are all black or all white in turn, one every 50 ms, and reads a patch of the screen
# off the X server to note when each appears; the receiver is the viewer (QUILLON_SCANNER=
# openigtlink) or the floor program's OpenIGTLink receiver (`quillon_floor <s> igtl <port>`).
# The two take turns, each run measuring both; prints every run's medians, the median of the
# runs' medians for each and their ratio.
#
#   scripts/sender-to-pixel.sh [build folder] [runs] [frames per measurement]   (defaults: build 3 200)
#
# QUILLON_HOGS=n runs n CPU hogs (`yes > /dev/null`) beside the whole measurement.
set -e
BUILD=${1:-build}
RUNS=${2:-3}
FRAMES=${3:-200}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
. "$ROOT/scripts/viewer-session.sh"
require_tools Xvfb
HOGS=${QUILLON_HOGS:-0}
WORK=$(mktemp -d /tmp/quillon-latency-XXXXXX)
XVFB_PID=
HOG_PIDS=
trap 'kill $XVFB_PID $HOG_PIDS 2>/dev/null; rm -rf "$WORK"' EXIT
start_virtual_display "$WORK" || exit 1
start_hogs "$HOGS"

# measure <viewer|floor> <run>: one measurement; appends "<who> <median ms>" to medians.txt.
measure() {
  who=$1
  run=$WORK/$who-$2
  mkdir -p "$run"
  "$BUILD/quillon_sender_to_pixel" --frames "$FRAMES" --interval 50 > "$run/sender.txt" 2>&1 &
  sender=$!
  await_line "$run/sender.txt" "listening on"
  port=$(awk '/listening on/ { print $3 }' "$run/sender.txt")
  if [ "$who" = viewer ]; then
    start_viewer "$run" "$BUILD/quillon" QUILLON_SCANNER=openigtlink QUILLON_IGTL_PORT=$port
  else
    "$BUILD/quillon_floor" 120 igtl "$port" > "$run/out.txt" 2>&1 &
    VIEWER_PID=$!
  fi
  status=0
  wait $sender || status=$?
  kill -TERM $VIEWER_PID 2>/dev/null || true
  wait $VIEWER_PID 2>/dev/null || true
  printf '%-6s run %d: ' "$who" "$2"
  cat "$run/sender.txt" | grep -v "listening on"
  [ $status -eq 0 ] || { echo "$who: the measurement failed; its console:"; tail -5 "$run/out.txt"; exit 1; }
  awk -v who="$who" '/^sender to pixel:/ { print who, $4 }' "$run/sender.txt" >> "$WORK/medians.txt"
}

pass=1
while [ $pass -le "$RUNS" ]; do
  measure viewer $pass
  measure floor $pass
  pass=$((pass + 1))
done
awk -v hogs="$HOGS" '
  function median(who,   n, i, j, t, r) {
    n = 0; for (i = 1; i <= count; i++) if (name[i] == who) r[++n] = value[i]
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (r[j] < r[i]) { t = r[i]; r[i] = r[j]; r[j] = t }
    return r[int((n + 1) / 2)]
  }
  { name[++count] = $1; value[count] = $2 }
  END {
    v = median("viewer"); f = median("floor")
    printf "Sender to pixel, median of %d runs, %d hogs: viewer %.2f ms, least receiver %.2f ms, ratio %.2f\n",
           count / 2, hogs, v, f, v / f
  }' "$WORK/medians.txt"
