#!/bin/sh
# Displayed frames per second of the viewer against the display floor, on one virtual display
# (Xvfb 1024 x 768), in one run: the floor program, then the viewer with capture on at each
# frame rate, then the floor again. The viewer's rates come from its own frame accounting
# (QUILLON_STATS_SECONDS lines): the difference between two lines taken after capture started.
#
#   scripts/display-ratio.sh [build folder] [seconds per measurement] [frame rates...]
#   (defaults: build 12 30 60)
#
# QUILLON_IGTL_SIZES="820x616 1920x1080" measures instead the frames an OpenIGTLink sender
# (quillon_igtl_sender, RGB images of each size at each rate) has the viewer take and draw,
# against the floor program in its paced mode at the same rate (a thread hands it each frame,
# as the least receiver), e.g.
#   QUILLON_IGTL_SIZES="820x616 1920x1080" QUILLON_RUNS=3 scripts/display-ratio.sh build 10 120
#
# QUILLON_HOGS=n runs n CPU hogs (`yes > /dev/null`) beside the whole measurement, so that the
# viewer and the floor program draw under the same load; QUILLON_RUNS=n repeats the measurement
# n times and ends with the median ratio per frame rate (a single run is within the noise), e.g.
#   QUILLON_HOGS=2 QUILLON_RUNS=3 scripts/display-ratio.sh build 12 30
set -e
BUILD=${1:-build}
SECONDS_EACH=${2:-12}
shift 2 2>/dev/null || shift $#
RATES=${*:-30 60}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
. "$ROOT/scripts/viewer-session.sh"
require_tools Xvfb xdotool
HOGS=${QUILLON_HOGS:-0}
RUNS=${QUILLON_RUNS:-1}
WORK=$(mktemp -d /tmp/quillon-ratio-XXXXXX)
XVFB_PID=
HOG_PIDS=
trap 'kill $XVFB_PID $HOG_PIDS 2>/dev/null; rm -rf "$WORK"' EXIT
start_virtual_display "$WORK" || exit 1
start_hogs "$HOGS"

floor() {
  "$BUILD/quillon_floor" "$SECONDS_EACH" | tee -a "$WORK/floor.txt"
}

# One viewer run at a frame rate with capture on; prints drawn/s, taken/s, captured/s, latency.
viewer() {
  rate=$1
  run=$WORK/run-$rate
  interval=2
  start_viewer "$run" "$BUILD/quillon" QUILLON_FRAME_RATE=$rate QUILLON_STATS_SECONDS=$interval
  pid=$VIEWER_PID
  await_line "$run/out.txt" "pixels loaded\|Unable to open file for loading colored pixels"
  sleep 1
  xdotool key o
  sleep $((SECONDS_EACH + 2 * interval))
  kill -TERM $pid
  wait $pid || true
  # The first stats line after capture started, and the last one before exit.
  awk -v rate="$rate" -v interval="$interval" '
    /^Frames: / && seen_o { n++; line[n] = $0 }
    /o pressed/ { seen_o = 1 }
    END {
      if (n < 3) { print "too few stats lines"; exit 1 }
      split(line[2], a, /[ ,;]+/); split(line[n - 1], b, /[ ,;]+/)
      seconds = (n - 3) * interval
      # Frames: <2> delivered, <4> taken, <6> dropped and <9> rejected by the source, <14> drawn,
      # <16> captured, <18> captures failed; ...
      drawn = (b[14] - a[14]) / seconds; taken = (b[4] - a[4]) / seconds
      captured = (b[16] - a[16]) / seconds; failed = b[18] - a[18]
      printf "Viewer at %d fps, capture on: %.1f drawn/s, %.1f taken/s, %.1f captured/s, %d captures failed over %d s\n",
             rate, drawn, taken, captured, failed, seconds
      print "  " line[n - 1]
      printf "%s %.2f\n", rate, drawn > "/dev/stderr"
    }' "$run/out.txt" 2>> "$WORK/viewer.txt"
}

# One viewer run taking an OpenIGTLink sender's RGB frames of a size at a rate; prints drawn/s
# and taken/s against the paced floor's drawn/s at that rate.
igtl() {
  size=$1 rate=$2
  run=$WORK/igtl-$size-$rate
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  frames=$(awk -v r="$rate" -v s="$SECONDS_EACH" 'BEGIN { printf "%d", r * (s + 8) }')
  mkdir -p "$run"
  "$BUILD/tests/quillon_igtl_sender" --port "$port" --width "${size%x*}" --height "${size#*x}" --components 3 \
    --frames "$frames" --rate "$rate" > "$run/sender.txt" 2>&1 &
  sender=$!
  await_line "$run/sender.txt" "listening on"
  start_viewer "$run" "${QUILLON_VIEWER:-$BUILD/quillon}" QUILLON_SCANNER=openigtlink QUILLON_IGTL_PORT=$port QUILLON_STATS_SECONDS=1
  pid=$VIEWER_PID
  await_line "$run/out.txt" '^Frames: ' 3
  n=$(grep -c '^Frames: ' "$run/out.txt")
  await_line "$run/out.txt" '^Frames: ' $((n + SECONDS_EACH))
  kill -TERM $pid; wait $pid || true
  kill $sender 2>/dev/null; wait $sender 2>/dev/null || true
  floorRate=$("$BUILD/quillon_floor" $((SECONDS_EACH + 1)) "$rate" | awk '/^Floor at/ { print $5 }')
  awk -v n="$n" -v span="$SECONDS_EACH" -v size="$size" -v rate="$rate" -v floor="$floorRate" '
    /^Frames: / { k++; line[k] = $0 }
    END {
      split(line[n], a, /[ ,;]+/); split(line[n + span], b, /[ ,;]+/)
      drawn = (b[14] - a[14]) / span; taken = (b[4] - a[4]) / span
      printf "Viewer, OpenIGTLink %s RGB at %d fps: %.1f taken/s, %.1f drawn/s; floor %.1f drawn/s: ratio %.3f\n",
             size, rate, taken, drawn, floor, drawn / floor
      print "  " line[n + span]
      printf "%s@%s %.4f\n", size, rate, drawn / floor > "/dev/stderr"
    }' "$run/out.txt" 2>> "$WORK/ratios.txt"
}

if [ -n "$QUILLON_IGTL_SIZES" ]; then
  pass=1
  while [ $pass -le "$RUNS" ]; do
    [ "$RUNS" -gt 1 ] && echo "Run $pass of $RUNS"
    for size in $QUILLON_IGTL_SIZES; do for rate in $RATES; do igtl "$size" "$rate"; done; done
    pass=$((pass + 1))
  done
  for size in $QUILLON_IGTL_SIZES; do for rate in $RATES; do
    awk -v key="$size@$rate" -v hogs="$HOGS" '$1 == key { r[++n] = $2 }
      END { for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (r[j] < r[i]) { t = r[i]; r[i] = r[j]; r[j] = t }
            line = ""; for (i = 1; i <= n; i++) line = line sprintf(" %.3f", r[i])
            printf "Median drawn ratio, OpenIGTLink %s over %d runs, %d hogs: %.3f (runs:%s)\n", key, n, hogs, r[int((n + 1) / 2)], line }' \
      "$WORK/ratios.txt"
  done; done
  exit 0
fi

pass=1
while [ $pass -le "$RUNS" ]; do
  [ "$RUNS" -gt 1 ] && echo "Run $pass of $RUNS"
  rm -f "$WORK/floor.txt" "$WORK/viewer.txt"
  floor
  for rate in $RATES; do viewer $rate; done
  floor
  awk 'NR == FNR { sum += $2; n++; next }
       { floor = sum / n; limit = ($1 < floor) ? $1 : floor
         printf "Ratio at %d fps: %.1f drawn / min(%d, floor %.1f) = %.3f\n", $1, $2, $1, floor, $2 / limit
         printf "%s %.4f\n", $1, $2 / limit > "/dev/stderr" }' \
    "$WORK/floor.txt" "$WORK/viewer.txt" 2>> "$WORK/ratios.txt"
  pass=$((pass + 1))
done
if [ "$RUNS" -gt 1 ]; then
  for rate in $RATES; do
    awk -v rate="$rate" -v hogs="$HOGS" '$1 == rate { r[++n] = $2 }
      END { for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (r[j] < r[i]) { t = r[i]; r[i] = r[j]; r[j] = t }
            line = ""; for (i = 1; i <= n; i++) line = line sprintf(" %.3f", r[i])
            printf "Median ratio at %d fps over %d runs, %d hogs: %.3f (runs:%s)\n", rate, n, hogs, r[int((n + 1) / 2)], line }' \
      "$WORK/ratios.txt"
  done
fi
